#pragma once
// The context keys of this package. Internal: include only from this folder.

#include <memory>
#include <string>

#include "base/context.h"

namespace site::translate {

class Service;

namespace internal {

extern const base::Key<std::shared_ptr<const Service>>
    serviceKey;                                   // "translationService"
extern const base::Key<std::string> languageKey;  // "language"

}  // namespace internal
}  // namespace site::translate
