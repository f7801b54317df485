// Messages of the application frame: files, settings, the bridge, jobs.
#include "base/messages_tables.h"

namespace lt::messages {

// The table is built once and lives until the program ends, as the catalogue's entries point to
// its literals. When a message is recovered from German text, its arguments carry the names in the
// German pattern; a name found in the English text alone would therefore stay visible as "{name}".
// Rows without placeholders, such as "Fehler", are matched by their exact wording, so changing one
// character of the German text breaks recognition of texts in the old wording.
const std::vector<MessageEntry>& frame_messages() {
    static const std::vector<MessageEntry> table = {
        {"frame.unknown_error", "unbekannter Fehler", "unknown error"},
        {"frame.unknown_method", "Unbekannte Methode: {method}", "Unknown method: {method}"},
        {"frame.disk_full", "Der Datenträger ist voll: {path} konnte nicht geschrieben werden.",
         "The disk is full: {path} could not be written."},
        {"frame.cannot_write", "Datei kann nicht geschrieben werden: {path}", "File cannot be written: {path}"},
        {"frame.cannot_read", "Datei kann nicht gelesen werden: {path}", "File cannot be read: {path}"},
        {"frame.write_failed", "Schreibfehler: {path}", "Write error: {path}"},
        {"frame.write_failed_reason", "Schreibfehler: {path} ({reason})", "Write error: {path} ({reason})"},
        {"frame.rename_failed", "Umbenennen fehlgeschlagen: {path}: {reason}", "Renaming failed: {path}: {reason}"},
        {"frame.json_too_deep", "JSON zu tief verschachtelt (mehr als {depth} Ebenen)",
         "JSON nested too deeply (more than {depth} levels)"},
        {"frame.no_job_running", "Kein Render läuft", "No render is running"},
        {"frame.job_starting", "Starte …", "Starting …"},
        {"frame.job_done", "Fertig.", "Done."},
        {"frame.job_failed", "Fehler", "Error"},
        {"frame.cancelled_by_user", "Vom User abgebrochen", "Cancelled by the user"},
    };
    return table;
}

}  // namespace lt::messages
