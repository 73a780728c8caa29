#pragma once
// The diagram at the top of a forwarding connection's or a proxy server's details: three
// labelled boxes (local end, server, far end), arrows in the direction traffic flows and, for
// connections, a dashed bracket from the endpoint that is mapped to the one it maps onto.

#include <memory>
#include <string>

#include "model/QMSConnection.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

class QMSConnectionTunnelPathView : public appkit::View {
public:
    QMSConnectionTunnelPathView();
    // The diagram of a connection's forward (zero frame).
    static std::shared_ptr<QMSConnectionTunnelPathView> initWithConnection(const QMSConnection &connection);
    // The diagram of a proxy server record (keys "host" and "port").
    static std::shared_ptr<QMSConnectionTunnelPathView> initWithProxyServer(const foundation::Dictionary &server);

    bool isFlipped() const override { return true; }
    // Draws the whole diagram (nothing when narrower than 91 points).
    void drawRect(const appkit::Rect &dirty) override;

    const std::string &leftTitle() const { return leftTitle_; }
    const std::string &leftAddress() const { return leftAddress_; }
    const std::string &serverTitle() const { return serverTitle_; }
    const std::string &serverAddress() const { return serverAddress_; }
    const std::string &rightTitle() const { return rightTitle_; }
    const std::string &rightAddress() const { return rightAddress_; }
    bool flowsRightToLeft() const { return flowsRightToLeft_; }
    bool mappingRightToLeft() const { return mappingRightToLeft_; }
    bool mappingStartsAtServer() const { return mappingStartsAtServer_; }
    bool showsMapping() const { return showsMapping_; }

private:
    std::string leftTitle_, leftAddress_, serverTitle_, serverAddress_, rightTitle_, rightAddress_;
    bool flowsRightToLeft_ = false, mappingRightToLeft_ = false, mappingStartsAtServer_ = false, showsMapping_ = false;
};
