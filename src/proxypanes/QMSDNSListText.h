#pragma once
// The DNS pane's two typed lists: the upstream servers and the host patterns, as the user types
// them and as they are stored. Pure functions (typed text is outside input: any bytes split).

#include <string_view>

#include "platform/foundation/Value.h"

// The upstream servers typed as text: split at ",", each piece trimmed, a piece whose lower-case
// form came earlier dropped (the form typed first stays). Empty pieces stay, so an empty text
// is [""]: judging the addresses is the validator's work.
foundation::Array QMSDNSServersFromText(std::string_view text);
// The host patterns typed as text: split at ";", "," and line feeds, each piece trimmed,
// lower-cased and stripped of trailing dots; empty pieces and repeats dropped.
foundation::Array QMSDNSPatternsFromText(std::string_view text);
