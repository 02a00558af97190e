/*
 * Renders a control channel failure for the log as its case name, with the stored text in debug
 * form where the case has one.
 */
#include "recorder/SocketManagerError.h"

#include <Foundation/Describing.h>

std::string SocketManagerError::description() const {
    switch (case_) {
    case Case::deserializingMessage:
        return ns::caseDescription("deserializingMessage", {ns::debugDescribing(text_)});
    case Case::secretMessage:
        return ns::caseDescription("secretMessage", {ns::debugDescribing(text_)});
    case Case::noWindowInfo:
        return ns::caseDescription("noWindowInfo");
    }
    return {};
}
