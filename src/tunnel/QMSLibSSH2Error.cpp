/*
 * Makes the transport's errors: the localised maker looks up its English text, then goes through
 * the plain one, which sets the domain.
 */
#include "tunnel/QMSLibSSH2Error.h"

#include "model/QMSLocalization.h"

foundation::Error QMSLibSSH2ErrorWithCode(long code, const std::string &message) {
    return foundation::Error::make(QMSLibSSH2ErrorDomain, code, message);
}

foundation::Error QMSLibSSH2LocalizedError(long code, const std::string &english) {
    return QMSLibSSH2ErrorWithCode(code, QMSLocalizedString(english));
}
