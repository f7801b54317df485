// The layers of the sources: includes point downward only (cli → app → core
// → platform → base), and a header internal to its folder is included only
// from that folder. A header is internal when its name ends in
// "_internal.h" or its opening comment says "Internal" (as in "Internal to
// the track area").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// A higher number is a higher layer. An include may go to the same number or a lower one.
const std::map<std::string, int>& layer_ranks() {
    static const std::map<std::string, int> ranks = {
        {"base", 0}, {"platform", 1}, {"core", 2}, {"app", 3}, {"cli", 4}};
    return ranks;
}

// The first folder of a path relative to the source root names its layer. An empty path gives an
// empty name, which matches no layer.
std::string first_component(const fs::path& rel) { return rel.empty() ? std::string() : rel.begin()->string(); }

// Files with other endings are not scanned for includes at all.
bool is_source(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".inc";
}

bool is_internal_header(const fs::path& file) {
    const std::string name = file.filename().string();
    // The ending itself is 11 characters long, so the size check asks for a name in front of it.
    if (name.size() > 11 && name.ends_with("_internal.h")) return true;
    std::ifstream in(file);
    std::string line;
    // The word is matched with a capital I, on word borders. A comment that merely says "the
    // reading is internal" does not mark its header.
    static const std::regex marker(R"(\bInternals?\b)");
    // The opening comment: the comment lines before the first other line.
    while (std::getline(in, line)) {
        if (line.rfind("#pragma once", 0) == 0) continue;
        // An empty line ends the opening comment too, so a marker placed after a gap has no
        // effect.
        if (line.rfind("//", 0) != 0) break;
        if (std::regex_search(line, marker)) return true;
    }
    return false;
}

// Every include of the tree below `src` that breaks a rule, as
// "FILE:LINE: what", FILE relative to `src`.
std::vector<std::string> layer_faults(const fs::path& src) {
    // The pattern is tied to the start of the line, so an include inside a comment is not found,
    // while spaces around the # are accepted. Includes in angle brackets do not match and are not
    // checked.
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> faults;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file() && is_source(e.path())) files.push_back(e.path());
    // Directory iteration has no fixed order. Sorting makes the list of faults the same on each
    // run, which the comparison in the second test relies on.
    std::sort(files.begin(), files.end());
    // Remembers the answer per header, because a header included from many places would otherwise
    // be opened and read each time.
    std::map<fs::path, bool> internal;
    for (const auto& file : files) {
        const fs::path rel = fs::relative(file, src);
        // A file outside the named layers has no rank, so the first rule does not apply to it. The
        // rule about internal headers still does.
        const auto from = layer_ranks().find(first_component(rel));
        std::ifstream in(file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            // Normalising resolves parts like "..", so "core/../base/text.h" counts as base and
            // cannot hide its real target.
            const fs::path target = fs::path(m[1].str()).lexically_normal();
            const auto to = layer_ranks().find(first_component(target));
            if (to == layer_ranks().end()) continue;  // generated or beside the file
            const std::string where = rel.string() + ":" + std::to_string(number) + ": ";
            // For example, platform has rank 1 and core has rank 2, so an include from platform to
            // core points upward and is reported.
            if (from != layer_ranks().end() && to->second > from->second)
                faults.push_back(where + from->first + " includes " + target.string() + " of " + to->first);
            // A target that does not exist below src cannot be read for its marker. The layer rule
            // above has already been applied to it by then.
            const fs::path header = src / target;
            if (!fs::is_regular_file(header)) continue;
            auto known = internal.find(header);
            if (known == internal.end()) known = internal.emplace(header, is_internal_header(header)).first;
            // The folders must be equal. A subfolder of the header's folder counts as outside.
            if (known->second && rel.parent_path() != target.parent_path())
                faults.push_back(where + "includes " + target.string() + ", internal to " +
                                 target.parent_path().string());
        }
    }
    return faults;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Runs the check on the real sources. On failure the message lists each fault with its file and
// line, so they can be mended in one go.
TEST(Layers, TheSourcesKeepTheirLayers) {
    const auto faults = layer_faults(lt::testing::source_dir() / "src");
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The check itself, on a small tree with one fault of each kind beside
// includes that are allowed.
TEST(Layers, EachKindOfFaultIsFound) {
    TempDir dir;
    const fs::path src = dir / "src";
    // Several entries must stay without a fault: the lower-case "internal" in gpx.h, the include
    // of process.h, which is not in this tree, the generated file without a layer folder, and the
    // include inside a comment. The oddly spaced include in kml.cpp must be found.
    const std::map<std::string, std::string> files = {
        {"base/text.h", "#pragma once\n// Text helpers.\n"},
        {"base/json.h", "#pragma once\n#include \"base/text.h\"\n"},
        {"platform/process.cpp", "#include \"base/text.h\"\n#include \"core/gpx/gpx.h\"\n"},
        {"core/gpx/gpx.h", "#pragma once\n// The track model; the reading is internal.\n"},
        {"core/gpx/bytes.h", "#pragma once\n// Taking in a file's bytes. Internal to the\n// track area.\n"},
        {"core/gpx/scan_internal.h", "#pragma once\n"},
        {"core/gpx/gpx.cpp",
         "#include \"core/gpx/gpx.h\"\n#include \"core/gpx/bytes.h\"\n#include \"core/gpx/scan_internal.h\"\n"
         "#include <vector>\n#include \"generated_pages.inc\"\n"},
        {"core/imports/kml.cpp",
         "#include \"core/gpx/gpx.h\"\n#include \"platform/process.h\"\n"
         "// #include \"app/api.h\" in a comment\n  #  include \"core/gpx/bytes.h\"\n"},
        {"core/imports/tcx.cpp", "#include \"core/gpx/scan_internal.h\"\n"},
        {"app/api.h", "#pragma once\n#include \"core/gpx/gpx.h\"\n#include \"cli/commands.h\"\n"},
        {"cli/commands.h", "#pragma once\n#include \"app/api.h\"\n#include \"base/json.h\"\n"},
    };
    for (const auto& [name, text] : files) write_text(src / name, text);
    const std::vector<std::string> expected = {
        "app/api.h:3: app includes cli/commands.h of cli",
        "core/imports/kml.cpp:4: includes core/gpx/bytes.h, internal to core/gpx",
        "core/imports/tcx.cpp:1: includes core/gpx/scan_internal.h, internal to core/gpx",
        "platform/process.cpp:2: platform includes core/gpx/gpx.h of core",
    };
    EXPECT_EQ(layer_faults(src), expected);
}
