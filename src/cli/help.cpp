// Help texts, the manual page and the bash completion, all written from the
// command table.
#include "cli/help.h"

#include <algorithm>
#include <set>

#include "app/api.h"
#include "app/paths.h"
#include "base/text.h"
#include "core/animator/config.h"
#include "core/exif/kinds.h"
#include "core/imports/imports.h"

namespace lt::cli {

namespace {

constexpr size_t HELP_WIDTH = 100;
// Option labels up to this many columns share their line with the text.
constexpr size_t LABEL_COLUMNS = 22;

// Columns a text takes (every code point one column).
size_t columns(const std::string& s) { return utf8_length(s); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string style_keys(const char* separator) {
    std::string out;
    for (const auto& s : animator::MAP_STYLES) out += (out.empty() ? "" : separator) + std::string(s.key);
    return out;
}

// The table's placeholders filled in.
std::string filled(const std::string& text) { return replaced(text, "{styles}", style_keys(", ")); }
std::string filled_words(const std::string& words) { return replaced(words, "{styles}", style_keys(" ")); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string option_label(const OptionDoc& o) {
    std::string label;
    for (const auto& n : o.names) label += (label.empty() ? "" : ", ") + n;
    if (!o.value.empty()) label += " " + o.value;
    return label;
}

// Joins the words of one synopsis item ("[--map FILE]"), so no line break
// falls inside it; unglued() makes them plain blanks again.
constexpr char GLUE = '\x1f';
std::string unglued(std::string text) {
    std::replace(text.begin(), text.end(), GLUE, ' ');
    return text;
}

std::string synopsis_word(const OptionDoc& o) {
    std::string w = o.names.front();
    if (!o.value.empty()) w += GLUE + o.value;
    if (o.repeatable) w += GLUE + std::string("...");
    return o.required ? w : "[" + w + "]";
}

// The usage lines of a command (glued): the full form, then each option
// that stands alone.
std::vector<std::string> usage_lines(const CommandDoc& doc) {
    std::string line = "lumotrek " + doc.name;
    const std::string operands = replaced(doc.operands, " ...", GLUE + std::string("..."));
    if (doc.operands_first && !operands.empty()) line += " " + operands;
    for (const auto& o : doc.options)
        if (!o.alone) line += " " + synopsis_word(o);
    if (!doc.operands_first && !operands.empty()) line += " " + operands;
    std::vector<std::string> out{line};
    for (const auto& o : doc.options)
        if (o.alone) out.push_back("lumotrek " + doc.name + " " + o.names.front());
    return out;
}

std::string options_block(const std::vector<OptionDoc>& options) {
    size_t width = 0;
    for (const auto& o : options) {
        const size_t w = columns(option_label(o));
        if (w <= LABEL_COLUMNS) width = std::max(width, w);
    }
    const size_t column = 2 + width + 2;
    std::string out;
    for (const auto& o : options) {
        const std::string label = "  " + option_label(o);
        const bool own_line = columns(label) + 2 > column;
        out += label + (own_line ? "\n" : "");
        size_t at = own_line ? 0 : columns(label);
        for (const std::string& line : lines_of(filled(o.text))) {
            out += std::string(column - at, ' ') + wrap(line, HELP_WIDTH, column, column) + "\n";
            at = 0;
        }
    }
    return out;
}

// --- roff ---

std::string roff_text(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        line_start = false;
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        if (c == '\n') line_start = true;
    }
    return out;
}

// A paragraph of the table (lines broken for the terminal) as filled text.
std::string roff_paragraph(const std::string& text) { return roff_text(replaced(filled(text), "\n", " ")); }

// --- completion ---

std::string extension_pattern(const std::set<std::string>& exts) {
    std::string out;
    for (const auto& e : exts) out += (out.empty() ? "" : "|") + e.substr(1);
    return out;
}

std::set<std::string> track_extensions() {
    std::set<std::string> s = imports::IMPORT_EXTS();
    s.insert(".gpx");
    return s;
}

std::string completion_of(Complete kind, const std::string& words) {
    switch (kind) {
        case Complete::none: return "return";
        case Complete::file: return "_filedir";
        case Complete::track: return "_filedir \"$tracks\"";
        case Complete::map: return "_filedir 'pmtiles|mbtiles'";
        case Complete::media: return "_filedir \"$media\"";
        case Complete::window: return "_filedir \"$tracks|$media\"";
        case Complete::words: return "COMPREPLY=($(compgen -W '" + filled_words(words) + "' -- \"$cur\"))";
        case Complete::method: return "COMPREPLY=($(compgen -W \"$methods\" -- \"$cur\"))";
        case Complete::command: return "COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))";
    }
    return "return";
}

}  // namespace

std::string wrap(const std::string& text, size_t width, size_t indent, size_t first) {
    std::string out, line;
    size_t line_columns = 0;
    size_t start = 0;
    const std::string pad(indent, ' ');
    bool first_line = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        const size_t lead = first_line ? first : indent;
        if (!line.empty() && lead + line_columns + 1 + columns(word) > width) {
            out += (first_line ? "" : pad) + line + "\n";
            first_line = false;
            line.clear();
            line_columns = 0;
        }
        if (!line.empty()) {
            line += " ";
            ++line_columns;
        }
        line += word;
        line_columns += columns(word);
    }
    out += (first_line ? "" : pad) + line;
    return out;
}

std::string usage_line(const CommandDoc& doc) { return unglued(usage_lines(doc).front()); }

std::string usage_of(const std::string& command) {
    const CommandDoc* doc = find_command_doc(command);
    return doc ? usage_line(*doc) : std::string();
}

std::string command_help(const CommandDoc& doc) {
    const size_t indent = columns("usage: lumotrek " + doc.name + " ");
    const std::vector<std::string> usages = usage_lines(doc);
    std::string out = unglued(wrap("usage: " + usages.front(), HELP_WIDTH, indent)) + "\n";
    for (size_t i = 1; i < usages.size(); ++i) out += "       " + unglued(usages[i]) + "\n";
    out += "\n" + filled(doc.description) + "\n";
    if (!doc.options.empty()) out += "\noptions:\n" + options_block(doc.options);
    if (!doc.notes.empty()) out += "\n" + filled(doc.notes) + "\n";
    return out;
}

std::string command_help(const std::string& command) {
    const CommandDoc* doc = find_command_doc(command);
    return doc ? command_help(*doc) : std::string();
}

std::string version_text() { return std::string("lumotrek ") + app::APP_VERSION; }

std::string program_usage() {
    std::string out =
        "Lumotrek Studio " + std::string(app::APP_VERSION) +
        ": route animation videos, tour maps and elevation profile videos from GPS tracks\n"
        "(GPX, FIT, NMEA, KML, KMZ, TCX, GeoJSON), and GPS positions written into photos by their capture times.\n"
        "\n"
        "usage:\n"
        "  lumotrek [FILE ...]          open the desktop window; a track opens in the studio, photos and photo\n"
        "                               folders in the geotagger; with a window open already, they go to it\n"
        "  lumotrek COMMAND [ARG ...]   run one command (below) without a window\n"
        "  lumotrek help [COMMAND]      this overview, or the help of one command\n"
        "  lumotrek --version           the program's version\n"
        "\n"
        "commands:\n";
    size_t width = 0;
    for (const auto& c : command_docs()) width = std::max(width, c.name.size());
    for (const auto& c : command_docs())
        out += "  " + c.name + std::string(width - c.name.size() + 3, ' ') + c.summary + "\n";
    out += "\nevery option of each command:\n";
    for (const auto& c : command_docs()) {
        if (c.name == "help") continue;
        const size_t indent = 2 + columns("lumotrek " + c.name + " ");
        for (const std::string& line : usage_lines(c)) out += "  " + unglued(wrap(line, HELP_WIDTH, indent, 2)) + "\n";
    }
    out += "\nEach command takes --help (or: lumotrek help COMMAND); `man lumotrek` has them all.\n"
           "LUMOTREK_DEBUG=1 shows the log on the terminal.\n";
    return out;
}

std::string manual_page() {
    std::string out;
    out += ".TH LUMOTREK 1 \"\" \"lumotrek " + std::string(app::APP_VERSION) + "\" \"User Commands\"\n";
    // Left-adjusted and unhyphenated: option names must not break.
    out += ".nh\n.ad l\n";
    out += ".SH NAME\nlumotrek \\- route videos, tour maps and elevation videos from GPS tracks; photo geotagging\n";
    out += ".SH SYNOPSIS\n.PP\n.B lumotrek\n[\\fIFILE\\fR ...]\n";
    for (const auto& c : command_docs()) {
        for (const std::string& line : usage_lines(c)) {
            // Glued words keep together as unbreakable blanks.
            const std::string head = "lumotrek " + c.name;
            const std::string rest = roff_text(line.substr(std::min(line.size(), head.size() + 1)));
            out += ".PP\n.B " + head + "\n" + replaced(rest, std::string(1, GLUE), "\\ ") + "\n";
        }
    }
    out += ".SH DESCRIPTION\n"
           "Lumotrek Studio turns GPS tracks (GPX, or FIT, NMEA, KML, KMZ, TCX and GeoJSON, which are converted\n"
           "to GPX when opened) into media: a route animation video in which a camera flies along the growing\n"
           "track over a map with statistic overlays, a still tour map, and an animated elevation profile.\n"
           "It also writes GPS positions into photos and videos by matching their capture times to a track.\n"
           ".PP\n"
           "Without a command,\n.B lumotrek\nopens the desktop window. A track given as\n.I FILE\n"
           "opens in the studio; photos, videos and folders of them open in the geotagger (with a track given\n"
           "too, matched to it). While a window is open, a second start hands its files to that window and\n"
           "ends; without a session bus every start opens its own window.\n"
           ".PP\n"
           "The commands below do the same work without a window. Job commands show a progress bar on a\n"
           "terminal, print the path of what they wrote, and cancel cleanly on Ctrl\\-C.\n"
           "Every command takes\n.BR \\-h \" or \" \\-\\-help ;\n.B lumotrek help\n.I COMMAND\nprints the same.\n";
    out += ".SH COMMANDS\n";
    for (const auto& c : command_docs()) {
        out += ".SS " + c.name + "\n";
        out += roff_paragraph(c.description) + "\n";
        for (const auto& o : c.options) {
            out += ".TP\n.B ";
            std::string names;
            for (const auto& n : o.names) names += (names.empty() ? "" : ", ") + n;
            out += roff_text(names);
            if (!o.value.empty()) out += " \\fI" + roff_text(o.value) + "\\fR";
            out += "\n" + roff_paragraph(o.text) + "\n";
        }
        // Notes hold paragraphs apart with a blank line.
        for (size_t start = 0; start < c.notes.size();) {
            size_t end = c.notes.find("\n\n", start);
            if (end == std::string::npos) end = c.notes.size();
            out += ".PP\n" + roff_paragraph(c.notes.substr(start, end - start)) + "\n";
            start = end + 2;
        }
    }
    out += ".SH OPTIONS\n"
           ".TP\n.B \\-\\-version\nPrint the program's version and exit.\n"
           ".TP\n.BR \\-h \", \" \\-\\-help\nPrint the overview of all commands and exit.\n"
           ".SH ENVIRONMENT\n"
           ".TP\n.B LUMOTREK_DEBUG\nWith the value 1 the log also goes to the terminal, and the window offers the"
           " web inspector.\n"
           ".TP\n.B LT_EDITION\n\\fBgeotagger\\fR starts the geotagger edition (one module), \\fBfull\\fR the"
           " whole studio.\n"
           ".TP\n.B XDG_DATA_HOME\nThe support folder is \\fI$XDG_DATA_HOME/Lumotrek Studio\\fR"
           " (\\fI~/.local/share/Lumotrek Studio\\fR when unset).\n"
           ".SH FILES\n"
           ".TP\n.I ~/.local/share/Lumotrek Studio/settings.json\nThe settings, among them the Mapbox access token.\n"
           ".TP\n.I ~/.local/share/Lumotrek Studio/logs/app.log\nThe log.\n"
           ".TP\n.I ~/.local/share/Lumotrek Studio/_renders/\nVideos made without an output path.\n"
           ".TP\n.I ~/Pictures/Lumotrek Tour Maps/\nTour maps made without an output path.\n"
           ".TP\n.I /usr/share/lumotrek/\nThe interface, the offline map data and the map library.\n"
           ".SH EXIT STATUS\n"
           "0 on success, 1 when the work failed, 2 for a command line that cannot be understood (and for an\n"
           "unknown method of\n.BR call ),\n130 when cancelled with Ctrl\\-C.\n"
           ".SH SEE ALSO\n.BR ffmpeg (1),\n.BR exiftool (1p),\n.BR xdg\\-open (1)\n";
    return out;
}

std::string bash_completion() {
    std::string commands, methods;
    for (const auto& c : command_docs()) commands += (commands.empty() ? "" : " ") + c.name;
    for (const auto& [name, handler] : app::Api::methods())
        if (!name.empty() && name[0] != '_' && name != "set_window") methods += (methods.empty() ? "" : " ") + name;
    std::string out =
        "# bash completion for lumotrek                           -*- shell-script -*-\n"
        "# Written by the program from its own command table; do not edit.\n"
        "\n"
        "_lumotrek()\n"
        "{\n"
        "    local cur prev words cword split\n"
        "    _init_completion -s || return\n"
        "\n"
        "    local tracks='" + extension_pattern(track_extensions()) + "'\n"
        "    local media='" + extension_pattern(exif::ALL_MEDIA_EXTS) + "'\n"
        "    local commands='" + commands + "'\n"
        "    local methods='" + methods + "'\n"
        "\n"
        "    if ((cword == 1)); then\n"
        "        if [[ $cur == -* ]]; then\n"
        "            COMPREPLY=($(compgen -W '--help --version' -- \"$cur\"))\n"
        "        else\n"
        "            COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
        "            " + completion_of(Complete::window, "") + "\n"
        "        fi\n"
        "        return\n"
        "    fi\n"
        "\n"
        "    case ${words[1]} in\n";
    for (const auto& c : command_docs()) {
        out += "        " + c.name + ")\n";
        std::string with_value, all = "--help";
        std::vector<std::pair<std::string, std::string>> cases;  // names -> action
        for (const auto& o : c.options) {
            std::string names;
            for (const auto& n : o.names) {
                names += (names.empty() ? "" : "|") + n;
                all += " " + n;
            }
            if (!o.value.empty()) cases.emplace_back(names, completion_of(o.complete, o.words));
        }
        if (!cases.empty()) {
            out += "            case $prev in\n";
            for (const auto& [names, action] : cases) {
                const std::string body = action == "return" ? "return" : action + "; return";
                out += "                " + names + ") " + body + " ;;\n";
            }
            out += "            esac\n";
            out += "            $split && return\n";
        }
        out += "            if [[ $cur == -* ]]; then\n"
               "                COMPREPLY=($(compgen -W '" + all + "' -- \"$cur\"))\n"
               "                return\n"
               "            fi\n";
        if (c.operand == Complete::method || c.operand == Complete::command)
            out += "            ((cword == 2)) && " + completion_of(c.operand, "") + "\n";
        else if (c.operand != Complete::none)
            out += "            " + completion_of(c.operand, "") + "\n";
        out += "            ;;\n";
    }
    out += "        *)\n"
           "            " + completion_of(Complete::window, "") + "\n"
           "            ;;\n"
           "    esac\n"
           "} &&\n"
           "    complete -F _lumotrek lumotrek\n";
    return out;
}

}  // namespace lt::cli
