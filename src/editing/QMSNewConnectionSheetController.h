#pragma once
// What the connections pane's add menu needs of the ticket window of managed connections, which
// is built above the editors.

#include <functional>
#include <memory>

#include "editing/QMSConnectionWindowController.h"

// A controller that runs as a sheet for a new connection and ends it with an EditorResponse (the
// ticket window of managed connections). completion gets the response and, for 1, the settings
// of the connection to create.
class QMSNewConnectionSheetController {
public:
    virtual ~QMSNewConnectionSheetController() = default;
    virtual void beginSheetForNewTicket(const std::shared_ptr<appkit::Window> &parent,
                                        std::function<void(EditorResponse, const foundation::Dictionary &)> completion) = 0;
};
