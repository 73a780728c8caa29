/*
 * Turns the text of an update feed into AppcastItem values with libxml2's tree parser.
 * parseAppcast drives the work: it installs SAX hooks that stop at a document type, builds the
 * tree, then walks rss, channel and item elements and hands each item to readItem. The hooks
 * report back through a ParseState hung on the parser context, so the hooks must be in place
 * before the parse starts. The results are copies and outlive the tree.
 */
#include "platform/system/Appcast.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <mutex>

#include "platform/foundation/Text.h"

namespace sys {

namespace {

struct ParseState {
    // Tells a refused document type apart from ordinary malformed text, since either can end the
    // parse without a usable tree.
    bool refused = false;
};

// A DOCTYPE (and with it any entity declaration) ends the parse: the feed never needs one, and
// entities are how XML documents reach files, the network or exponential expansion.
void refuseSubset(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    // libxml2 passes the parser context itself as the callbacks' user data by default.
    auto ctxt = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState *>(ctxt->_private)->refused = true;
    xmlStopParser(ctxt);
}

void refuseEntity(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    auto ctxt = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState *>(ctxt->_private)->refused = true;
    xmlStopParser(ctxt);
}

foundation::Error appcastError(const std::string &reason) {
    return foundation::Error::make(kUpdaterErrorDomain, kUpdaterAppcastError, "The update feed could not be read: " + reason);
}

// Without ns, an element matches when it has no namespace or an unprefixed default one, so a
// prefixed title from some extension is not taken for the item's own. With ns, the URI is compared
// and the feed may choose its prefix. A null node never matches, which covers a missing root.
bool named(const xmlNode *node, const char *name, const char *ns = nullptr) {
    if (!node || node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char *>(node->name), name) != 0) return false;
    if (!ns) return node->ns == nullptr || node->ns->href == nullptr || node->ns->prefix == nullptr;
    return node->ns && node->ns->href && std::strcmp(reinterpret_cast<const char *>(node->ns->href), ns) == 0;
}

std::string text(const xmlNode *node) {
    std::unique_ptr<xmlChar, void (*)(void *)> content(xmlNodeGetContent(node), xmlFree);
    return content ? reinterpret_cast<const char *>(content.get()) : std::string();
}

// A missing attribute and an empty one both come back as an empty string. Without ns, only
// attributes outside a namespace are found.
std::string attribute(const xmlNode *node, const char *name, const char *ns = nullptr) {
    xmlChar *value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar *>(name), reinterpret_cast<const xmlChar *>(ns))
                        : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
    std::unique_ptr<xmlChar, void (*)(void *)> owned(value, xmlFree);
    return owned ? reinterpret_cast<const char *>(owned.get()) : std::string();
}

// A decimal byte count without sign or trailing characters; 0 when there is none.
std::uint64_t byteCount(const std::string &value) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the conversion cannot overflow. "123456" gives 123456; "12kB" and
    // "-5" give 0.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtoull(value.c_str(), nullptr, 10);
}

AppcastItem readItem(const xmlNode *item) {
    AppcastItem parsed;
    for (const xmlNode *child = item->children; child; child = child->next) {
        if (named(child, "title")) parsed.title = foundation::text::trim(text(child));
        else if (named(child, "description")) parsed.releaseNotes = foundation::text::trim(text(child));
        else if (named(child, "version", kAppcastNamespace)) parsed.versionString = foundation::text::trim(text(child));
        else if (named(child, "shortVersionString", kAppcastNamespace)) parsed.displayVersionString = foundation::text::trim(text(child));
        else if (named(child, "enclosure")) {
            // A later enclosure overwrites all four fields, even with empty values, so they never
            // mix two elements.
            parsed.enclosureURL = foundation::text::trim(attribute(child, "url"));
            parsed.enclosureLength = byteCount(foundation::text::trim(attribute(child, "length")));
            parsed.enclosureType = foundation::text::trim(attribute(child, "type"));
            parsed.edSignature = foundation::text::trim(attribute(child, "edSignature", kAppcastNamespace));
        }
    }
    return parsed;
}

}  // namespace

foundation::Expected<std::vector<AppcastItem>> parseAppcast(std::string_view xml) {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // The parser takes the length as an int; a larger size would not survive the cast below.
    if (xml.size() > size_t(std::numeric_limits<int>::max())) return appcastError("too large");

    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!ctxt || !ctxt->sax) return appcastError("no parser");
    ParseState state;
    ctxt->_private = &state;
    ctxt->sax->internalSubset = refuseSubset;
    ctxt->sax->externalSubset = refuseSubset;
    ctxt->sax->entityDecl = refuseEntity;
    // No network, no entity substitution, no DTD loading; errors are ours to report.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlCtxtReadMemory(ctxt.get(), xml.data(), int(xml.size()), nullptr, nullptr, options), xmlFreeDoc);
    // Checked before well-formedness, or a stopped parse could be reported as malformed XML.
    if (state.refused || (doc && (doc->intSubset || doc->extSubset))) return appcastError("it declares a document type");
    if (!doc || !ctxt->wellFormed) return appcastError("it is not well-formed XML");

    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!named(root, "rss")) return appcastError("it is not an RSS document");
    std::vector<AppcastItem> items;
    for (const xmlNode *channel = root->children; channel; channel = channel->next) {
        if (!named(channel, "channel")) continue;
        for (const xmlNode *node = channel->children; node; node = node->next) {
            if (!named(node, "item")) continue;
            AppcastItem item = readItem(node);
            // Both values are already trimmed, so one of only whitespace counts as missing.
            if (!item.versionString.empty() && !item.enclosureURL.empty()) items.push_back(std::move(item));
        }
    }
    // A feed without usable items yields an empty list, not an error.
    return items;
}

}  // namespace sys
