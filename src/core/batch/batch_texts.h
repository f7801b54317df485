/*
 * Pairs each message of a batch run in German and English as compile-time constants. The messages
 * follow the course of a run, from reading the manifest through checking its rows and settings to
 * tasks and parts that fail. Values are filled in by position, so the two texts of a pair hold the
 * same number of placeholders in the same order, and a change to one needs the same change in the
 * other.
 */
#pragma once
// The batch's messages for the user, German first with the English text
// beside it, in one place until they move into the message catalogue.
// `{}` marks an inserted value (fmt).
namespace lt::batch::texts {

// Both members point to string literals, which live as long as the program, so a Text owns nothing
// and can be copied freely.
struct Text {
    const char* de;
    const char* en;
};

inline constexpr Text MANIFEST_UNREADABLE{"Manifest nicht lesbar: {}", "Manifest cannot be read: {}"};
inline constexpr Text MANIFEST_BAD_JSON{"Manifest ist kein gültiges JSON: {}", "Manifest is not valid JSON: {}"};
inline constexpr Text MANIFEST_NO_TRACK_COLUMN{"Manifest ohne Spalte „track“", "Manifest has no column \"track\""};
inline constexpr Text MANIFEST_EMPTY{"Manifest ohne Zeilen", "Manifest has no rows"};
inline constexpr Text CSV_UNCLOSED_QUOTE{"CSV: Anführungszeichen in Zeile {} nicht geschlossen",
                                         "CSV: quote opened in line {} is never closed"};
inline constexpr Text ROW_NOT_OBJECT{"Zeile ist kein Objekt", "Row is not an object"};
inline constexpr Text TRACK_MISSING{"Track fehlt", "Track missing"};
inline constexpr Text TRACK_NOT_FOUND{"Track nicht gefunden: {}", "Track not found: {}"};
inline constexpr Text TRACK_UNREADABLE{"Track nicht lesbar: {}", "Track cannot be read: {}"};
// The accepted kinds are spelled out in both texts, so a new kind has to be added here twice.
inline constexpr Text UNKNOWN_KIND{"Unbekannte Art „{}“ (video, tourmap, heightanim, overlay)",
                                   "Unknown kind \"{}\" (video, tourmap, heightanim, overlay)"};
inline constexpr Text BAD_OUTPUT{"Ausgabename „{}“ muss im Ausgabeordner bleiben",
                                 "Output name \"{}\" must stay inside the output folder"};
inline constexpr Text DUPLICATE_OUTPUT{"Ausgabename „{}“ doppelt (schon in Zeile {})",
                                       "Output name \"{}\" used twice (already in row {})"};
inline constexpr Text BAD_PARTS{"parts muss eine ganze Zahl von 1 bis {} sein", "parts must be a whole number from 1 to {}"};
inline constexpr Text PARTS_VIDEO_ONLY{"Nur Videos (video) lassen sich in Teilen rendern", "Only videos (video) render in parts"};
inline constexpr Text PROJECT_UNREADABLE{"Projekt nicht lesbar: {}", "Project cannot be read: {}"};
inline constexpr Text UNKNOWN_KEY{"Unbekannte Einstellung „{}“ für {}", "Unknown setting \"{}\" for {}"};
inline constexpr Text OUTPUT_DIR_NOT_WRITABLE{"Ausgabeordner nicht beschreibbar: {}", "Output folder is not writable: {}"};
inline constexpr Text TASK_NO_RESULT{"Aufgabe ohne Ergebnis (vom Scheduler beendet?)",
                                     "Task left no result (ended by the scheduler?)"};
// Takes the part, the number of parts and the cause: 2, 3 and "x" give "Part 2 of 3 failed: x".
inline constexpr Text PART_FAILED{"Teil {} von {} fehlgeschlagen: {}", "Part {} of {} failed: {}"};
inline constexpr Text JOB_EXIT{"Abbruch mit Code {}", "Ended with code {}"};

}  // namespace lt::batch::texts
