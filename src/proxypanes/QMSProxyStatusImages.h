#pragma once
// The 16 x 16 status images of proxy servers: a letter ("S" for SOCKS5, "H" for HTTPS) on the
// status light of the proxy's usage state, and for a proxy derived from an SSH connection that
// connection's own status light. The letter images are built once and shared: callers that
// change an image (its size, say) change a copy. Main thread.

#include <memory>

#include "model/QMSConnectionStatus.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/Value.h"
#include "proxypanes/QMSProxyUsage.h"

// The image for proxy (a ProxyServer dictionary): the linked connection's light for an
// SSH-linked proxy whose traffic is not paused, else the letter on the light of its state in
// states (a paused proxy: Connecting; states absent or a value outside 0...3: NotInUse).
// nullptr without a proxy.
std::shared_ptr<appkit::Image> QMSProxyStatusImage(const foundation::Dictionary *proxy, const QMSProxyUsageStates *states);

// The status light of the connection behind an SSH-linked proxy (found by sourceUUID in the
// installed connection controller's tree; the idle light when no connection has it). nullptr
// when sourceUUID is not a non-empty string.
std::shared_ptr<appkit::Image> QMSLinkedProxyStatusImage(const foundation::Dictionary &proxy);

// The toolkit image a connection status light names, drawn as a template or in colour as it says.
std::shared_ptr<appkit::Image> QMSStatusLightImage(const QMSStatusImage &light);

// The letter image of the table: row 0 "S", row 1 "H"; column a usage state (0...3).
std::shared_ptr<appkit::Image> QMSProxyStatusTableImage(bool https, int state);

// Whether controller's view is loaded, in a window and not hidden: the panes redraw status images
// only while someone can see them.
bool QMSProxyPaneIsShown(const appkit::ViewController &controller);
