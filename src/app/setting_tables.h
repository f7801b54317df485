#pragma once
// Every setting, one table per section of the settings document and of the
// render modules: key, type, default, the bounds a job start checks, and
// whether the value lives in the settings document's section (the factory
// defaults) or only in projects and requests. The tables produce the
// factory defaults (settings.h), the defaults the interface starts its
// modules from (settings_module_defaults), the tour map's request defaults
// and the job starts' bounds checks. A module value that is a render
// parameter takes its default from the renderer's own record
// (AnimatorConfig, HeightConfig), so each default is written once.
#include <optional>
#include <string>
#include <vector>

#include "app/job_limits.h"
#include "base/json.h"

namespace lt::app {

enum class SettingType { text, whole, real, truth, list, section, pair_or_null, number_or_null };

struct SettingRow {
    std::string key;
    SettingType type;
    Json value;                         // the default
    const JobBounds* bounds = nullptr;  // checked when a job starts
    bool stored = true;                 // in the settings document's section
};
using SettingTable = std::vector<SettingRow>;

// The document's own members in stored order, sections included.
const SettingTable& document_settings();
const SettingTable& window_settings();
const SettingTable& render_settings();  // the encoder of every video
const SettingTable& geotagger_settings();
// The render modules: what their requests take and the interface offers.
const SettingTable& animator_settings();
const SettingTable& tourmap_settings();
const SettingTable& heightanim_settings();

// The stored rows as a section of the document, in table order.
Json section_of(const SettingTable& table);
// Every row: the values a module starts from where nothing is stored.
Json defaults_of(const SettingTable& table);
// The modules the interface starts from: animator, tourmap, heightanim.
Json module_defaults();
// True when `value` has the row's type.
bool has_setting_type(const SettingRow& row, const Json& value);

// The first member of `req` outside its row's bounds, as the job start
// refuses it: frame sizes first, then the rate, then durations; a missing
// or null member passes.
std::optional<std::string> request_limits_fault(const SettingTable& table, const Json& req);
// The bounds of `key` in the render modules' tables, or null.
const JobBounds* setting_bounds(const std::string& key);

}  // namespace lt::app
