#include "app/api.h"

namespace lt::app {

void register_tourmap_methods(MethodTable& t) { (void)t; }

}  // namespace lt::app
