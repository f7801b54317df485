#pragma once
// The fast way of reading a GPX file's track points. Internal to the track
// area.
#include <optional>
#include <string>
#include <string_view>

#include "core/gpx/document.h"

namespace lt::gpx {

// Reads the track points of `buf` into `col` and the track name into
// `name`. Returns false, with whatever it collected to be thrown away,
// whenever the file is anything but plain well-formed structure; the caller
// then reads the whole file as one document, which also gives the error.
bool scan_gpx(std::string_view buf, Collector& col, std::optional<std::string>& name);

}  // namespace lt::gpx
