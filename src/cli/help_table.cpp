// The table behind every help text, the manual page and the completion.
#include "cli/help.h"

namespace lt::cli {

namespace {

// Builds one option from positional arguments, so a caller that sets a late flag must spell out
// the earlier ones, as set() passes Complete::none and "" before its true. `names` must not be
// empty: synopsis_word and usage_lines take names.front(), so the first spelling is the one shown
// in usage lines. `words` ends up inside single quotes in the completion script and so must not
// hold one.
OptionDoc opt(std::vector<std::string> names, std::string value, std::string text, Complete complete = Complete::none,
              std::string words = "", bool repeatable = false, bool alone = false) {
    // Designated initializers must keep the field order of OptionDoc, or this no longer compiles.
    // `required` is left out here and keeps its default of false until required() sets it.
    return OptionDoc{.names = std::move(names),
                     .value = std::move(value),
                     .text = std::move(text),
                     .complete = complete,
                     .words = std::move(words),
                     .repeatable = repeatable,
                     .alone = alone};
}

// Builds one command from positional arguments. `operands` is shown as written, brackets included,
// except that usage_lines ties " ..." to the word before it so that no line break falls between
// them. In `notes` a blank line starts a new paragraph of the manual page.
CommandDoc command(std::string name, std::string operands, std::string summary, std::string description,
                   std::vector<OptionDoc> options, std::string notes = "", Complete operand = Complete::none,
                   bool operands_first = true) {
    return CommandDoc{.name = std::move(name),
                      .operands = std::move(operands),
                      .summary = std::move(summary),
                      .description = std::move(description),
                      .options = std::move(options),
                      .notes = std::move(notes),
                      .operand = operand,
                      .operands_first = operands_first};
}

// Works on its own copy of the option and returns it, so it can wrap any of the shared builders.
// synopsis_word then drops the brackets: join shows -o OUT where render shows [-o OUT].
OptionDoc required(OptionDoc o) {
    o.required = true;
    return o;
}

// Options several commands share, worded once.
OptionDoc output(const std::string& text) { return opt({"-o", "--output"}, "OUT", text, Complete::file); }
// `what` starts the sentence: "video" gives "video width in pixels (16 … 8192)". The range is only
// text here, nothing in the table checks it. With no completion kind given, the shell offers
// nothing after --width.
OptionDoc width(const std::string& what) {
    return opt({"--width"}, "W", what + " width in pixels (16 … 8192)");
}
OptionDoc height(const std::string& what) {
    return opt({"--height"}, "H", what + " height in pixels (16 … 8192)");
}
// The placeholder stands in both the text and the words because each is filled in differently:
// filled() joins the keys with ", " for reading, filled_words() with blanks for compgen. Both take
// the keys from animator::MAP_STYLES, so a new style shows up without a change here.
OptionDoc style() {
    return opt({"--style"}, "KEY", "map style: {styles}", Complete::words, "{styles}");
}
// The last argument makes the option repeatable, which the usage line shows as [--set KEY=JSON
// ...]. The line break, and any in `example`, holds in --help only; roff_paragraph turns it into a
// blank for the manual page.
OptionDoc set(const std::string& example) {
    return opt({"--set"}, "KEY=JSON",
            "any other request member, later ones win (plain text needs no quotes),\ne.g. " + example,
            Complete::none, "", true);
}
// Returned as a list so that joined() can splice the three in place, between the options around
// them.
std::vector<OptionDoc> video_timing() {
    return {
        opt({"--fps"}, "F", "frames per second (1 … 120)"),
        opt({"--duration"}, "S", "seconds of animation (0 … 3600)"),
        opt({"--hold"}, "S", "seconds of still end frame (0 … 3600)"),
    };
}
// The empty value makes this a switch: the label is the bare name, and bash_completion writes no
// $prev case for it, so the word after it completes like any other.
OptionDoc transparent(const std::string& what) {
    return opt({"--transparent"}, "", what + " over a transparent background (ProRes 4444 .mov)");
}
// {z}/{x}/{y} reaches the reader unchanged, since {styles} is the one placeholder that gets
// replaced. Complete::map offers .pmtiles and .mbtiles files; an address has to be typed.
std::vector<OptionDoc> map_files() {
    return {
        opt({"--map"}, "FILE",
         "your own map tiles (.pmtiles or .mbtiles: raster, OpenMapTiles or\nProtomaps vector tiles) over the "
         "offline world map; or an http(s) address:\nan XYZ template with {z}/{x}/{y}, a TileJSON or a remote .pmtiles",
         Complete::map),
        opt({"--terrain"}, "FILE", "terrain tiles (.pmtiles or .mbtiles, Terrarium or Terrain-RGB) for\nhillshade and 3D terrain; or an http(s) address as for --map",
         Complete::map),
    };
}

// Flattens single options and lists of options into one list, in the order of the arguments,
// because the comma fold runs from left to right. That order is the one the usage line, --help and
// the manual page show. The parts are copied, not moved.
template <class... Parts>
std::vector<OptionDoc> joined(Parts&&... parts) {
    std::vector<OptionDoc> out;
    auto add = [&](auto&& p) {
        // Inside the lambda `p` is a reference, so its type must be decayed before the comparison;
        // otherwise a single option would fall into the list branch. The test has to be `if
        // constexpr`, as neither branch compiles for the other kind of argument.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, OptionDoc>) out.push_back(p);
        else out.insert(out.end(), p.begin(), p.end());
    };
    (add(parts), ...);
    return out;
}

// Shared by render and tourmap. It has single line breaks only, so manual_page sets it as one
// paragraph.
const char* NO_TOKEN_NOTE =
    "Without a Mapbox token the free streets map (free_streets: OpenFreeMap, hillshade, 3D terrain)\n"
    "is used when it answers within 5 s, else the offline style: a world map of sea, land and country\n"
    "borders built into the program (no network, no token).";

// The order of the entries is the order of the command list, the usage overview and the manual
// page. Names must be unique: find_command_doc returns the first match, and each name becomes a
// case label in the completion script.
std::vector<CommandDoc> make_table() {
    std::vector<CommandDoc> t;
    // The widest label, "-o, --output OUT", takes 16 columns, so options_block starts the texts at
    // column 2 + 16 + 2 = 20. A label of more than 22 columns would not widen that column but get
    // a line of its own. For --frames, 0:100 means frames 0 to 99, and 1/4 the second quarter.
    t.push_back(command("render", "TRACK [TRACK2 ...]", "route animation video of a track (or a tour of several)",
                 "Renders the route animation of TRACK as a video: a camera flies along the growing track over the\n"
                 "map, with statistic overlays. With several tracks, a tour video that walks them one after another\n"
                 "(each in its own colour) with a flight between them.",
                 joined(output("output file (.mp4; .mov with --transparent), or an existing folder to\nwrite into"),
                        style(), width("video"), height("video"), video_timing(),
                        opt({"--intro"}, "S", "seconds before the line starts (0 … 3600)"),
                        transparent("only track, marker and overlays"), map_files(),
                        opt({"--frames"}, "A:B|I/K",
                            "only frames A … B-1 of the whole video (or the I-th of K equal\nshares, from 0), as a part for join"),
                        opt({"--part-out"}, "FILE", "where the part goes (with --frames)", Complete::file),
                        set("--set pitch=60 --set camera_follow_track=true")),
                 NO_TOKEN_NOTE, Complete::track));
    // Parts complete to any file, without a filter on the extension. The usage line reads
    // "lumotrek join PART ... -o OUT".
    t.push_back(command("join", "PART ...", "join the parts of a video rendered with --frames",
                 "Joins parts that render --frames ... --part-out wrote into one video, without re-encoding, in\n"
                 "frame order. Parts of different renders, gaps and overlaps are refused.",
                 {required(output("the joined video"))}, "", Complete::file));
    // --status is marked as standing alone, so it is left out of the full usage line and gets a
    // second one. The choices of --engine are separated by blanks because compgen -W splits them
    // there.
    t.push_back(command("batch", "MANIFEST", "render many tracks from a manifest, here or on a Slurm cluster",
                 "Runs every row of MANIFEST (CSV or JSON: track, kind video|tourmap|heightanim|overlay, output,\n"
                 "optional name, line_color, project, parts and settings) and writes batch-report.json and\n"
                 "batch-report.csv into the output folder. A failing row never stops the others. Outputs that\n"
                 "exist with the same job hash are skipped, so a batch that was stopped resumes.",
                 {
                     output("the output folder (default: beside MANIFEST)"),
                     opt({"--jobs"}, "N", "renders at once (default: half the cores, at least 1)"),
                     opt({"--preset"}, "FILE", "settings every row starts from (a project saved by the studio)", Complete::file),
                     opt({"--force"}, "", "render every row again"),
                     opt({"--engine"}, "ENGINE", "local (default) or slurm: one array job, parts joined by a\ndependent job",
                         Complete::words, "local slurm"),
                     opt({"--partition"}, "P", "Slurm partition (default: the cluster's)"),
                     opt({"--max-running"}, "K", "Slurm tasks running at once (default: no limit)"),
                     opt({"--status"}, "DIR", "show done / running / failed of a batch in DIR and stop", Complete::file,
                         "", false, true),
                 },
                 "Exit status: 0 when every row is done or skipped, 1 when one failed, 2 for a manifest that\n"
                 "cannot be read, 130 after Ctrl-C.",
                 Complete::file));
    t.push_back(command("tourmap", "TRACK", "still tour map image (PNG) of a track", "Renders TRACK as one still map image (PNG).",
                 joined(output("output file (.png is appended when missing), or an existing folder"), style(),
                        width("image"), height("image"), map_files(),
                        set("--set pitch=50 --set line_color=\"#00aaff\"")),
                 NO_TOKEN_NOTE, Complete::track));
    // No style() or map_files() here, as only the chart is drawn. The empty notes are passed just
    // to reach the operand's completion kind; command_help and manual_page write nothing for them.
    t.push_back(command("heightanim", "TRACK", "animated elevation profile video of a track",
                 "Renders the elevation profile of TRACK as a video: the line grows along the distance with a marker\n"
                 "at the current point.",
                 joined(output("output file (.mp4; .mov with --transparent), or an existing folder to\nwrite into"),
                        width("video"), height("video"), video_timing(), transparent("the chart alone"),
                        set("--set line_color=#00aaff --set trim_start=0.25 --set codec=h265\n--set crf=18 "
                            "--set show_marker=false")),
                 "", Complete::track));
    // The ± in the value of --tz is two bytes but one column. Labels are measured in code points,
    // so the texts still line up, here at column 21 after the 17 columns of "--max-gap SECONDS".
    t.push_back(command("geotag", "TRACK PATH ...", "write GPS positions into photos and videos by their capture times",
                 "Writes GPS positions into photos and videos by matching their capture times to TRACK. A PATH may\n"
                 "be a folder (its media files; --recursive adds two levels of subfolders). The originals are kept in\n"
                 "a ZIP backup in the support folder first.",
                 {
                     opt({"--offset"}, "SECONDS", "added to every capture time (camera clock behind: positive)"),
                     opt({"--tz"}, "±HH:MM|auto",
                         "the camera's time zone, for photos that store local time only; auto (the\n"
                         "default): the offset the other photos store, else the zone of the track's place\n"
                         "at the photos' time"),
                     opt({"--max-gap"}, "SECONDS", "how far before or after the track a photo still counts (600)"),
                     opt({"--recursive"}, "", "also the media files in two levels of subfolders of a folder"),
                     opt({"--interpolate"}, "", "positions between the track points around the time, not the nearest point"),
                     opt({"--raw-sidecar"}, "", "RAW files stay untouched: positions go into NAME.xmp beside them"),
                     opt({"--no-backup"}, "", "write without the ZIP backup of the originals"),
                     opt({"--overwrite"}, "", "also replace positions the photos already have"),
                     opt({"--set-time"}, "", "also shift the stored capture times by --offset"),
                     opt({"--dry-run"}, "", "match and show the table only; no file is changed"),
                     opt({"--json"}, "", "print the matches (and the write result) as JSON"),
                 },
                 "Only photos within the track's time span (widened by --max-gap) are written.\n\n"
                 "Exit status: 0 when every such photo was written, 1 on any failure, 130 after Ctrl-C.",
                 Complete::media));
    // The output option is spelled out instead of using output(), because its value is a folder,
    // shown as DIR. An example of the timing: at 25 fps, frame 50 shows the track 2 s after the
    // clip's capture time.
    t.push_back(command("overlay", "TRACK CLIP ...", "transparent overlays synced to video clips",
                 "Renders one transparent ProRes 4444 overlay per video clip (MP4/MOV, or a folder of them), exactly\n"
                 "as long as the clip and at its frame rate: frame i shows TRACK at the clip's capture time + i / fps\n"
                 "in real time (live values, a small map with the position, the elevation profile).",
                 {
                     opt({"-o", "--output"}, "DIR", "folder for NAME_overlay.mov (default: the renders folder)",
                         Complete::file),
                     opt({"--offset"}, "S", "added to the clips' capture times (camera clock behind: positive)"),
                     opt({"--tz"}, "±HH:MM", "the camera's time zone, for clips that store local time"),
                     opt({"--fields"}, "F,F,...", "live values in order: speed, dist_done, ele_now, sensor:KEY (hr, cad, ...)"),
                     opt({"--yes"}, "", "render clips longer than 2 hours without asking"),
                 },
                 "A clip wholly outside the track's time is refused; where it is partly outside, the values read \"\u2013\".\n\n"
                 "Exit status: 0 when every overlay was written, 1 on any failure, 130 after Ctrl-C.",
                 Complete::media));
    // The formats are listed by hand in this text, while the completion takes its extensions from
    // imports::IMPORT_EXTS() plus .gpx. A new import format therefore needs an edit here and in
    // convert.
    t.push_back(command("info", "TRACK", "statistics of a track",
                 "Prints the statistics of TRACK (GPX, FIT, NMEA, KML, KMZ, TCX or GeoJSON): points, distance,\n"
                 "moving and total time, ascent and descent, elevation range, time span and sensor channels, and\n"
                 "warnings about the file (a wrong checksum, points left out for positions not on the earth).",
                 {opt({"--json"}, "", "one JSON object with the statistics under their names")}, "", Complete::track));
    // The output formats stand twice, in the text for readers and in the words for the shell;
    // change both together.
    t.push_back(command("convert", "TRACK", "write a track in another format",
                 "Writes TRACK (GPX, FIT, NMEA, KML, KMZ, TCX or GeoJSON) in another format.",
                 {
                     required(output("output file")),
                     opt({"--format"}, "F", "gpx, csv, geojson, kml, kmz or tcx (default: from OUT's extension)",
                      Complete::words, "gpx csv geojson kml kmz tcx"),
                 },
                 "", Complete::track));
    // The final false puts the operands after the options: "lumotrek route [--mode road|arc] ...
    // PLACE_OR_LON,LAT ...". Places are free text, so the completion script gets no operand line
    // for this command.
    t.push_back(command("route", "PLACE_OR_LON,LAT ...", "a road route or flight arc through places, as a GPX track",
                 "Computes a route through two or more places and writes it as a GPX track (in the routes folder of\n"
                 "the support folder, and to OUT.gpx with -o). Prints the GPX path, the distance and the travel time.",
                 {
                     opt({"--mode"}, "road|arc",
                      "road route from the Mapbox Directions API (default) or a great-circle\nflight arc (needs no "
                      "token, no network)",
                      Complete::words, "road arc"),
                     opt({"--profile"}, "P", "driving (default), walking or cycling (road routes)", Complete::words,
                      "driving walking cycling"),
                     opt({"--name"}, "NAME", "track name (default \"Route\")"),
                     opt({"-o", "--output"}, "OUT.gpx", "also write the GPX file here", Complete::file),
                 },
                 "Each place is LON,LAT (e.g. 8.54,47.37) or a name or address, which is looked up with the Mapbox\n"
                 "Geocoding API (first hit; needs a token).",
                 Complete::none, false));
    // Method names are completed for the second word only, since the words after it are JSON
    // values. --list stands alone and gets the usage line "lumotrek call --list".
    t.push_back(command("call", "METHOD [ARG ...]", "call one bridge method and print its JSON result",
                 "Calls one bridge method, the way the desktop window does, and prints its JSON result on one line.\n"
                 "Each ARG is one JSON value: numbers and true/false as they are, text in double quotes (in the\n"
                 "shell: '\"text\"'), objects as {...}.",
                 {opt({"--list"}, "", "print the names of all bridge methods, one a line", Complete::none, "", false, true)},
                 "A job a call starts (animator_start_render, ...) is cancelled when the command ends; use the\n"
                 "render, tourmap and heightanim commands to run jobs to the end.\n\n"
                 "Exit status: 0 when a result was printed, 2 for an unknown method or an ARG that is not JSON,\n"
                 "1 when the call failed.",
                 Complete::method));
    // With empty operands, usage_lines goes straight from the name to the options, without a stray
    // blank.
    t.push_back(command("ui", "", "the studio in the desktop window, or in the default web browser",
                 "Without options, opens the desktop window. With --browser, serves the studio on 127.0.0.1 and\n"
                 "opens it in the default web browser; stop the server with Ctrl-C.",
                 {
                     opt({"--browser"}, "", "serve the studio on 127.0.0.1 and open it in the default browser"),
                     opt({"--port"}, "N", "listen on port N (default: a free port)"),
                     opt({"--no-open"}, "", "only print the address (it carries a secret; keep it private)"),
                 },
                 ""));
    // Both options stand alone, so the full usage line is just "lumotrek help [COMMAND]", followed
    // by one line for each of them. program_usage shows this entry in its command list but skips
    // it in the list of every option.
    t.push_back(command("help", "[COMMAND]", "this overview, or the help of one command",
                 "Prints the overview of all commands, or with COMMAND the help of that command (the same as\n"
                 "lumotrek COMMAND --help).",
                 {
                     opt({"--man"}, "", "print the manual page lumotrek(1) (roff)", Complete::none, "", false, true),
                     opt({"--bash-completion"}, "", "print the bash completion script", Complete::none, "", false, true),
                 },
                 "", Complete::command));
    return t;
}

}  // namespace

const std::vector<CommandDoc>& command_docs() {
    // Built on the first call and kept until the program ends, so references to the table and
    // pointers into it stay valid. Initialisation of a local static is thread-safe.
    static const std::vector<CommandDoc> table = make_table();
    return table;
}

// Compares names exactly, including case. The pointer belongs to the table and must not be
// deleted.
const CommandDoc* find_command_doc(const std::string& name) {
    // The loop variable must stay a reference: the address returned has to be that of the table's
    // entry, not of a copy that ends with the loop.
    for (const auto& c : command_docs())
        if (c.name == name) return &c;
    // Callers have to test for this; usage_of and command_help turn it into an empty text.
    return nullptr;
}

}  // namespace lt::cli
