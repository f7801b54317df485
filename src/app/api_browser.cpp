#include "app/api.h"

namespace lt::app {

void register_browser_methods(MethodTable& t) { (void)t; }

}  // namespace lt::app
