/*
 * Turns one file chooser request into a portal call and the portal's answer into a list of local
 * paths. The call's options are built on the bus thread, once the handle token is known. The
 * answer is judged there too, then handed to the main queue, so the caller's callback never runs
 * on the bus thread. Both the answered and the unavailable route end in the same delivery step.
 */
#include "platform/system/PortalFileChooser.h"

#include <gio/gio.h>

#include "platform/foundation/Dispatch.h"
#include "platform/system/PortalRequest.h"

namespace sys {

namespace {

// Bus thread: hands the result to the main queue.
void deliver(const std::function<void(PortalFileChooser::Result)> &done, PortalFileChooser::Result result) {
    foundation::DispatchQueue::main().async([done, result = std::move(result)] { done(result); });
}

// Response 0 gives Chosen only when the URIs pass pathsFromURIs. Response 1 gives Cancelled with
// an empty reason, and another code, say 2, gives Cancelled with a reason holding "(2)".
PortalFileChooser::Result resultOf(unsigned response, GVariant *results) {
    PortalFileChooser::Result r;
    r.outcome = PortalFileChooser::Result::Outcome::Cancelled;
    if (response == 0) {
        std::vector<std::string> uris;
        if (GVariant *list = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"))) {
            gsize n = 0;
            const gchar **items = g_variant_get_strv(list, &n);
            for (gsize i = 0; i < n; ++i) uris.push_back(items[i]);
            // Only the array was allocated; the strings belong to list, so they are copied out
            // before list is released.
            g_free(items);
            g_variant_unref(list);
        }
        // An empty list passes pathsFromURIs, so a missing "uris" entry is caught by the second
        // test.
        if (PortalFileChooser::pathsFromURIs(uris, &r.paths) && !r.paths.empty())
            r.outcome = PortalFileChooser::Result::Outcome::Chosen;
        else
            r.reason = "the portal answered with a location that is not a local file";
    } else if (response != 1) {
        r.reason = "the portal ended the request (" + std::to_string(response) + ")";
    }
    return r;
}

// A filter "JSON" with the pattern "*.json" becomes ('JSON', [(0, '*.json')]). The result is
// floating: whichever builder takes it owns it.
GVariant *filterVariant(const PortalFileChooser::Filter &f) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (auto &p : f.patterns) g_variant_builder_add(&patterns, "(us)", 0u, p.c_str());
    return g_variant_new("(sa(us))", f.name.c_str(), &patterns);
}

GVariant *options(const PortalFileChooser::Request &r, const std::string &token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (!r.acceptLabel.empty()) g_variant_builder_add(&b, "{sv}", "accept_label", g_variant_new_string(r.acceptLabel.c_str()));
    if (!r.save) {
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(r.multiple));
        g_variant_builder_add(&b, "{sv}", "directory", g_variant_new_boolean(r.directories));
    }
    if (!r.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (auto &f : r.filters) g_variant_builder_add_value(&filters, filterVariant(f));
        g_variant_builder_add(&b, "{sv}", "filters", g_variant_builder_end(&filters));
        // Built afresh because the filters array has already consumed its own copy; the first
        // filter is the preselected one.
        g_variant_builder_add(&b, "{sv}", "current_filter", filterVariant(r.filters.front()));
    }
    if (r.save && !r.currentName.empty()) g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(r.currentName.c_str()));
    // Sent as bytes, since a file path need not be valid UTF-8.
    if (!r.currentFolder.empty()) g_variant_builder_add(&b, "{sv}", "current_folder", g_variant_new_bytestring(r.currentFolder.c_str()));
    return g_variant_builder_end(&b);
}

}  // namespace

PortalFileChooser::PortalFileChooser(std::string address, double callTimeout)
    : address_(std::move(address)), callTimeout_(callTimeout) {}

// All or nothing: *paths is written only after every URI has passed, so a failure leaves it as it
// was.
bool PortalFileChooser::pathsFromURIs(const std::vector<std::string> &uris, std::vector<std::string> *paths) {
    std::vector<std::string> out;
    for (auto &uri : uris) {
        if (uri.rfind("file://", 0) != 0) return false;
        gchar *host = nullptr;
        GError *error = nullptr;
        gchar *path = g_filename_from_uri(uri.c_str(), &host, &error);
        bool local = path && (!host || std::string(host) == "localhost");
        std::string p = path ? path : "";
        g_free(path);
        g_free(host);
        if (error) g_error_free(error);
        if (!local || p.empty() || p[0] != '/') return false;
        out.push_back(std::move(p));
    }
    *paths = std::move(out);
    return true;
}

// The request is captured by copy because its options are built after this method has returned.
void PortalFileChooser::choose(const Request &request, std::function<void(Result)> done) {
    auto handler = std::make_shared<std::function<void(Result)>>(std::move(done));
    PortalRequest::start(
        address_, kInterface, request.save ? "SaveFile" : "OpenFile",
        [request](const std::string &token) {
            return g_variant_new("(ss@a{sv})", "", request.title.c_str(), options(request, token));
        },
        callTimeout_, [handler](unsigned response, GVariant *results) { deliver(*handler, resultOf(response, results)); },
        [handler](const std::string &reason) {
            Result r;
            r.outcome = Result::Outcome::Unavailable;
            r.reason = reason;
            deliver(*handler, std::move(r));
        });
}

}  // namespace sys
