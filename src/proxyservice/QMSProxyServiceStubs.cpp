// Stand-in for the flow import, which the one-second tick calls; it does nothing until the
// flow import code fills it in.

#include "proxyservice/QMSProxyService.h"

void QMSProxyService::importFlowEvents() {}
