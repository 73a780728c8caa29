// The languages the program ships, for test suites that lay a window out in each of them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"

namespace testsupport {

// Every language the program ships, as parameters of a test suite named by language code.
inline auto shippedLanguages() { return ::testing::ValuesIn(QMSSupportedLanguages()); }
inline std::string languageTestName(const ::testing::TestParamInfo<std::string> &info) {
    std::string name = info.param;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// Makes the staged language files of the build current in language while it lives.
class ShippedLanguage {
public:
    explicit ShippedLanguage(const std::string &language) {
        foundation::Bundle::setMainPrefix("");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(language);
    }
    ~ShippedLanguage() { QMSResetLocalizationForTesting(); }
    ShippedLanguage(const ShippedLanguage &) = delete;
    ShippedLanguage &operator=(const ShippedLanguage &) = delete;
};

}  // namespace testsupport
