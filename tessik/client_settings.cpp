// The proxy settings from the environment, as curl's own variables name them.
#include "tessik/client_settings.h"

#include <cstdlib>

namespace tessik {
namespace {

const char* firstNonEmptyEnv(const char* name, const char* fallback) {
  for (const char* key : {name, fallback}) {
    const char* value = std::getenv(key);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
  return {firstNonEmptyEnv("HTTP_PROXY", "http_proxy"), firstNonEmptyEnv("NO_PROXY", "no_proxy")};
}

}  // namespace tessik
