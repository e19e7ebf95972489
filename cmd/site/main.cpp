// Process entry: wiring only.
#include "log/log.h"

int main() {
  site::log::Info("Server started", {{"addr", ":8080"}});
  return 1;
}
