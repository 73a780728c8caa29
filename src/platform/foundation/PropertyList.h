#pragma once
// Property lists (XML and binary) through libplist.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace foundation {

enum class PropertyListFormat { XML, Binary };

// Parses XML or binary property-list bytes (the format is detected).
Expected<Value> readPropertyList(const Data &bytes);
Expected<Value> readPropertyList(std::string_view bytes);
// Reads and parses a file; a missing file is a POSIX ENOENT error.
Expected<Value> readPropertyListFile(const std::string &path);
// Serialises a value. A null Value (which property lists cannot hold) is an error.
Expected<Data> writePropertyList(const Value &value, PropertyListFormat format = PropertyListFormat::XML);
// Writes atomically: a temporary file in the same folder, fsync, then rename over path.
// mode is applied to the new file (e.g. 0600).
Expected<void> writePropertyListFile(const std::string &path, const Value &value,
                                     PropertyListFormat format = PropertyListFormat::XML, int mode = 0644);

}  // namespace foundation
