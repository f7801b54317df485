// The well-formedness check against the faults pugixml lets through and
// the constructs a conforming parser accepts.
#include "base/xml_check.h"

#include <gtest/gtest.h>

#include <string>

using lt::find_xml_fault;
using lt::XmlPart;

TEST(XmlCheck, AcceptsWellFormedDocuments) {
    // Some of these sit right beside a fault. Entity e refers to f before f is declared, which is
    // fine because f is known by the time e is used. &defined_elsewhere; passes because the
    // external a.dtd might declare it. "]]" is plain text as long as no ">" follows, and B7 (the
    // middle dot) may stand inside a name but not begin one.
    const char* good[] = {
        "<a/>",
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes' ?>\n<a/>\n",
        "<a b=\"1\" c='x' d=\"&lt;&#65;&#x10FFFF;\"><!-- c --><?pi data?><![CDATA[ <&]] ]]>t &amp; u</a >",
        "<\xC3\xA9l\xC2\xB7-1.x:y \xC3\xA9=\"\"/>",
        "<!DOCTYPE a [\n<!ENTITY e \"x&f;\">\n<!ENTITY f \"<b/>\">\n<!ELEMENT a (#PCDATA|b)*>\n"
        "<!ATTLIST a x CDATA #IMPLIED y (p|q) 'p'>\n<!NOTATION n PUBLIC \"-//p\">\n]>\n<a>&e;</a>",
        "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&defined_elsewhere;</a>",
        "<a>]]</a>",
    };
    for (const char* doc : good) {
        const auto f = find_xml_fault(doc);
        EXPECT_FALSE(f) << doc << ": " << (f ? f->reason + " at " + std::to_string(f->offset) : "");
    }
}

TEST(XmlCheck, FindsTheFirstFaultAndWhereItIs) {
    struct Case {
        std::string doc;
        // Counted in bytes from the start of the document. In the first case "&" is byte 8, so the
        // offset names the start of the bad reference, not the digit in it. For a document of two
        // spaces it is 2, the end of the input.
        size_t offset;
        // The reasons are compared word for word, so a changed message in the checker has to be
        // changed here too. For a fault inside an entity's text, the offset is that of the
        // reference in the document: "</x>" is declared at byte 25 but reported at 36, where &e;
        // stands.
        const char* reason;
    } cases[] = {
        {"<a b=\"40&#0;.2\"/>", 8, "fehlerhafter Zeichenverweis"},
        {"<a b=\"&#xD800;\"/>", 6, "fehlerhafter Zeichenverweis"},
        {"<a>\x1A</a>", 3, "unzulässiges Steuerzeichen"},
        {"<a>\xEF\xBF\xBE</a>", 3, "unzulässiges Zeichen"},
        {"<a>\xC0\xAF</a>", 3, "keine gültige UTF-8-Kodierung"},
        {"<a b=\"1<2\"/>", 7, "fehlerhaftes Attribut"},
        {"<a b=\"1\" b=\"2\"/>", 9, "doppeltes Attribut"},
        {"<a b=\"1\"c=\"2\"/>", 8, "fehlerhaftes Start-Tag"},
        {"<a>x]]>y</a>", 4, "fehlerhafter Text"},
        {"<a>a & b</a>", 5, "fehlerhafter Text"},
        {"<a>&nbsp;</a>", 3, "unbekannte Entität"},
        {"<a><!-- x -- y --></a>", 10, "fehlerhafter Kommentar"},
        {"<a><?xml version=\"1.0\"?></a>", 3, "fehlerhafte Verarbeitungsanweisung"},
        {"<a></b>", 3, "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig"},
        {"<a><b></a>", 6, "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig"},
        {"<a/><b/>", 4, "Inhalt nach dem Wurzelelement"},
        {"<a/>x", 4, "Inhalt nach dem Wurzelelement"},
        {"  ", 2, "kein Wurzelelement"},
        {" <?xml version=\"1.0\"?><a/>", 1, "fehlerhafte Verarbeitungsanweisung"},
        {"<?xml encoding=\"UTF-8\"?><a/>", 6, "fehlerhafte XML-Deklaration"},
        // Entities: their text must be well-formed where it is used.
        {"<!DOCTYPE a [<!ENTITY e \"</x>\">]><a>&e;</a>", 36, "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig"},
        {"<!DOCTYPE a [<!ENTITY e \"&#60;\">]><a b=\"&e;\"/>", 40, "fehlerhaftes Attribut"},
        {"<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>", 35, "Entität verweist auf sich selbst"},
        {"<!DOCTYPE a [<!ENTITY e \"&f;\">]><a>&e;</a>", 35, "unbekannte Entität"},
        {"<!DOCTYPE a [<!ELEMENT a AN>]><a/>", 25, "fehlerhafte Dokumenttyp-Deklaration"},
    };
    for (const auto& c : cases) {
        const auto f = find_xml_fault(c.doc);
        // Stops the test here if no fault was found, because the lines below dereference the
        // result.
        ASSERT_TRUE(f) << c.doc;
        EXPECT_EQ(f->reason, c.reason) << c.doc;
        EXPECT_EQ(f->offset, c.offset) << c.doc;
    }
}

// A fragment needs no single root: several elements, loose text or nothing at all will do, where a
// whole document would be refused. Tags must still pair up.
TEST(XmlCheck, ContentFragments) {
    EXPECT_FALSE(find_xml_fault("<p a=\"1\"/>\n<p><x>&amp;</x></p> text", XmlPart::content));
    EXPECT_FALSE(find_xml_fault("", XmlPart::content));
    EXPECT_TRUE(find_xml_fault("<p>", XmlPart::content));
    EXPECT_TRUE(find_xml_fault("</p>", XmlPart::content));
    EXPECT_TRUE(find_xml_fault("<p/>&e;", XmlPart::content));  // no document type to declare it
}

// Nested entities are checked once each, not once per use: a "billion
// laughs" document is answered at once.
TEST(XmlCheck, NestedEntitiesCostTheirTextOnly) {
    // Builds l0 to l39, each made of ten references to the one before: l1 stands for 20 bytes, l2
    // for 200 and l39 for 2 * 10^39. The document itself stays below 3,000 bytes.
    std::string doc = "<!DOCTYPE a [<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 40; ++i) {
        doc += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&l" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    doc += "]><a>&l39;</a>";
    // No time limit is set. A checker that expanded each use would simply never get to the end of
    // this call.
    EXPECT_FALSE(find_xml_fault(doc));
}
