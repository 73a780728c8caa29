#pragma once
// The introspection data of the accessibility bus's interfaces that the toolkit serves
// (Accessible, Application, Component, Action, Text, Value, Selection, Table, and the Cache).

namespace appkit::accessibility {

const char *atSpiIntrospection();

}  // namespace appkit::accessibility
