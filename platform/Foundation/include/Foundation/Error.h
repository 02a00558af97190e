#pragma once
// The error model every thrown or reported error of the system follows.
//
// An error type derives from ns::Error and gives
//   - description(): the form the log prints, "caseName" or "caseName(value, \"text\")" for an enumeration
//     case (build it with ns::caseDescription and the ns::describing / ns::debugDescribing helpers);
//   - domain() and code(): for an enumeration, "<Module>.<TypeName>" and the case index; they feed the generic
//     localizedDescription() sentence, "The operation couldn’t be completed. (<domain> error <code>.)".
// Errors handed to completion callbacks travel as ns::ErrorPtr (null for none); copy() turns a caught
// reference into one.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ns {

// Extra information of a platform error; keys and values are texts, kept in key order.
using UserInfo = std::map<std::string, std::string>;

class Error {
public:
    virtual ~Error() = default;

    virtual std::string description() const = 0;
    virtual std::string domain() const = 0;
    virtual long code() const = 0;
    virtual UserInfo userInfo() const { return {}; }
    // The platform's generic sentence unless the type has a text of its own.
    virtual std::string localizedDescription() const;

    // A shared copy to keep past the catch block. The default keeps description, domain, code, user
    // information and localized description (not the dynamic type); types that callers downcast override it.
    virtual std::shared_ptr<const Error> copy() const;

protected:
    Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
};

using ErrorPtr = std::shared_ptr<const Error>;

// "The operation couldn’t be completed. (<domain> error <code>.)"
std::string genericErrorSentence(std::string_view domain, long code);

// "name" when there are no values, else "name(v1, v2)"; values are already rendered.
std::string caseDescription(std::string_view caseName, std::initializer_list<std::string> renderedValues = {});

// Convenience base for the enumeration-like errors: the subclass names its cases and renders its payload.
template <class Derived> class ErrorCopyable : public Error {
public:
    std::shared_ptr<const Error> copy() const override {
        return std::make_shared<Derived>(static_cast<const Derived&>(*this));
    }
};

} // namespace ns
