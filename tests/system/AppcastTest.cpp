// The update feed parser: what an item carries, which items are left out, and the documents it
// refuses (DTDs and entities, which could reach files or expand without bound, and non-RSS).

#include <gtest/gtest.h>

#include "platform/system/Appcast.h"

namespace {

// Binds the tg prefix to the update namespace and leaves the channel open, so each test supplies
// only the items and closes the document with kFooter.
const std::string kHeader = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tg="https://tallowgate.quillmoor.net/xmlns/updates"><channel>)";
const std::string kFooter = "</channel></rss>";

// Five items go in and two come out. The third has no enclosure, the fourth has no version, and
// the fifth has a version element outside the tg namespace, which does not count as one.
TEST(AppcastTest, ItemsCarryVersionsNotesAndTheSignedEnclosure) {
    const auto items = sys::parseAppcast(kHeader + R"(
      <item>
        <title> Tallowgate 2.1 </title>
        <tg:version>2.1.0</tg:version>
        <tg:shortVersionString>2.1</tg:shortVersionString>
        <description><![CDATA[Faster <b>reconnects</b> & fixes.]]></description>
        <enclosure url="https://u.example/t.deb" length="1234" type="application/vnd.debian.binary-package"
                   tg:edSignature="c2ln"/>
      </item>
      <item><tg:version>1.9</tg:version><enclosure url="https://u.example/old.deb" length="12"/></item>
      <item><tg:version>3.0</tg:version></item>
      <item><enclosure url="https://u.example/noversion.deb" length="1"/></item>
      <item><version>4.0</version><enclosure url="https://u.example/wrong-namespace.deb" length="1"/></item>)" +
                                         kFooter);
    // Fatal checks, since the lines below dereference the result and index its second item.
    ASSERT_TRUE(items) << items.error().localizedDescription();
    ASSERT_EQ(items->size(), 2u) << "items without a version or an enclosure are left out";
    const auto &first = items->front();
    // The feed has spaces around the title, so this also checks that they are trimmed.
    EXPECT_EQ(first.title, "Tallowgate 2.1");
    EXPECT_EQ(first.versionString, "2.1.0");
    EXPECT_EQ(first.shownVersion(), "2.1");
    // The notes come from a CDATA section, so the tags and the bare ampersand must arrive
    // unchanged.
    EXPECT_EQ(first.releaseNotes, "Faster <b>reconnects</b> & fixes.");
    EXPECT_EQ(first.enclosureURL, "https://u.example/t.deb");
    EXPECT_EQ(first.enclosureLength, 1234u);
    EXPECT_EQ(first.edSignature, "c2ln");
    EXPECT_EQ((*items)[1].shownVersion(), "1.9") << "no display version: the version is shown";
    EXPECT_TRUE((*items)[1].edSignature.empty());
}

// A bad length costs the item only its length, not its place in the list. Parsing is all or
// nothing: "12abc" must not give 12, "0x10" must not give 16, and a number too large for 64 bits
// must give 0 rather than a clamped maximum.
TEST(AppcastTest, BadLengthsReadAsZero) {
    for (const char *length : {"-5", "12abc", "", "99999999999999999999999", "0x10"}) {
        const auto items = sys::parseAppcast(kHeader + "<item><tg:version>2</tg:version><enclosure url=\"https://x/y\" length=\"" +
                                             length + "\"/></item>" + kFooter);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 1u);
        EXPECT_EQ(items->front().enclosureLength, 0u) << length;
    }
}

TEST(AppcastTest, DocumentsWithADTDOrEntitiesAreRefused) {
    // The expansion case is small on purpose of the check: c is 8 times b, b is 8 times a, and a
    // is 10 characters, so 640 in all. It has to be refused for its declarations, not for its
    // size.
    const std::string refused[] = {
        // An internal subset with an entity that would expand.
        R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "2.0">]><rss version="2.0"><channel>
           <item><tg:version xmlns:tg="https://tallowgate.quillmoor.net/xmlns/updates">&a;</tg:version></item></channel></rss>)",
        // An external entity pointing at a local file.
        R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><channel><title>&x;</title></channel></rss>)",
        // An external DTD.
        R"(<?xml version="1.0"?><!DOCTYPE rss SYSTEM "http://127.0.0.1:9/rss.dtd"><rss><channel/></rss>)",
        // Exponential expansion.
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]><rss>&c;</rss>)",
        // An entity that is not declared.
        kHeader + "<item><title>&undeclared;</title></item>" + kFooter,
    };
    for (const auto &text : refused) {
        const auto items = sys::parseAppcast(text);
        ASSERT_FALSE(items) << text;
        // Domain and code are both checked, so a refusal must be reported as an appcast error and
        // not as some other failure.
        EXPECT_TRUE(items.error().is(sys::kUpdaterErrorDomain, sys::kUpdaterAppcastError));
    }
}

TEST(AppcastTest, NonRSSAndBrokenDocumentsAreErrors) {
    // The feed document is well-formed and fails only by its root element. The last string passes
    // its length of 8 because it starts with a NUL byte, where a plain literal would end.
    for (const std::string &text : {std::string(""), std::string("not xml"), std::string("<feed><item/></feed>"),
                                   kHeader + "<item>", std::string("\0\xff<rss/>", 8)}) {
        const auto items = sys::parseAppcast(text);
        EXPECT_FALSE(items) << text;
    }
    // A channel without items is a success with an empty list, which keeps "no updates" distinct
    // from a broken feed.
    const auto empty = sys::parseAppcast(kHeader + kFooter);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
