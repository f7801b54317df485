// Messages of the lumotrek command: usage errors, progress, results, tables.
#include "base/messages_tables.h"

namespace lt::messages {

// Builds the table on the first call and hands out the same one afterwards. Each row is id,
// German, English. The amount of fixed German text matters to match_message: "Fehler: a: b" fits
// both cli.error with 8 fixed characters and cli.error_at with 10, so it is read as the latter,
// with path "a" and reason "b".
const std::vector<MessageEntry>& cli_messages() {
    static const std::vector<MessageEntry> table = {
        {"cli.no_track_given", "keine Track-Datei angegeben", "no track file given"},
        {"cli.option_needs_value", "{option} braucht einen Wert", "{option} needs a value"},
        {"cli.unknown", "unbekannt", "unknown"},
        {"cli.unexpected", "unerwarteter Fehler", "unexpected error"},
        {"cli.error", "Fehler: {reason}", "Error: {reason}"},
        {"cli.error_at", "Fehler: {path}: {reason}", "Error: {path}: {reason}"},
        {"cli.warning", "Warnung: {reason}", "Warning: {reason}"},
        {"cli.cancel_requested", "Abbruch angefordert …", "Cancel requested …"},
        {"cli.cancelled", "Abgebrochen", "Cancelled"},
        {"cli.done_in", "Fertig in {time}", "Done in {time}"},
        {"cli.times_elapsed", "{elapsed} vergangen", "{elapsed} elapsed"},
        {"cli.times_remaining", "{elapsed} vergangen, noch ca. {remaining}", "{elapsed} elapsed, about {remaining} to go"},
    };
    return table;
}

}  // namespace lt::messages
