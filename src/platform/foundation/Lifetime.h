#pragma once
// FOUNDATION_LIFETIMEBOUND marks what a result points into: after a member function's
// qualifiers, the object itself (`const Array *asArray() const FOUNDATION_LIFETIMEBOUND;`); on
// a parameter, that argument. clang then reports a result kept past the end of the temporary it
// points into (`const Array *list = record.storedConfigForKey(key).asArray();`), which the
// clang build treats as an error. Other compilers ignore the mark.

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define FOUNDATION_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef FOUNDATION_LIFETIMEBOUND
#define FOUNDATION_LIFETIMEBOUND
#endif
