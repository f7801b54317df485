#pragma once
// The commands of the `lumotrek` program and their options, in one table.
// Each command's --help, `lumotrek help`, the top-level usage, the manual
// page and the bash completion are all written from it, so none of them can
// forget an option the others know.
#include <string>
#include <vector>

namespace lt::cli {

// What a word completes to in the shell.
enum class Complete {
    none,     // a number or free text: nothing to offer
    file,     // any file
    track,    // a track file (GPX and the formats that are converted)
    map,      // a map tile file (.pmtiles, .mbtiles)
    media,    // a photo or video file, or a folder of them
    window,   // what the window opens: tracks, media files and folders
    words,    // one of `words`
    method,   // a bridge method name
    command,  // a command name
};

struct OptionDoc {
    std::vector<std::string> names;  // "-o", "--output"
    std::string value;               // "OUT"; empty for a switch
    std::string text;                // the description; "\n" starts another line
    Complete complete = Complete::none;
    std::string words;               // the choices of Complete::words, blank-separated
    bool repeatable = false;         // may be given more than once ("--set KEY=JSON ...")
    bool alone = false;              // a form of its own, instead of the operands ("call --list")
    bool required = false;           // shown without brackets
};

struct CommandDoc {
    std::string name;
    std::string operands;   // "TRACK [TRACK2 ...]", shown after the options' place
    std::string summary;    // one line for the command list
    std::string description;
    std::vector<OptionDoc> options;
    std::string notes;      // after the options
    Complete operand = Complete::none;
    bool operands_first = true;  // operands before the options in the usage line
};

// Every command, in the order of the command list. Texts may hold {styles}
// (the map style keys), filled in when written out.
const std::vector<CommandDoc>& command_docs();
// Null for an unknown name.
const CommandDoc* find_command_doc(const std::string& name);

// "lumotrek render TRACK [TRACK2 ...] [-o OUT] ..." with every option.
std::string usage_line(const CommandDoc& doc);
// The usage line of a known command (empty text for an unknown one).
std::string usage_of(const std::string& command);
// The whole --help text of a command.
std::string command_help(const CommandDoc& doc);
std::string command_help(const std::string& command);
// `lumotrek --help`: what the program does, the forms it is started in,
// each command with every option.
std::string program_usage();
// "lumotrek 1.2.3".
std::string version_text();

// The manual page lumotrek(1) in roff.
std::string manual_page();
// A bash completion script for commands, options and file types.
std::string bash_completion();

// Breaks `text` into lines of at most `width` columns at blanks, the first
// line taken to start at column `first`, the others given `indent` blanks.
// Words longer than a line stay whole.
std::string wrap(const std::string& text, size_t width, size_t indent, size_t first = 0);

}  // namespace lt::cli
