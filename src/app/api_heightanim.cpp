#include "app/api.h"

namespace lt::app {

void register_heightanim_methods(MethodTable& t) { (void)t; }

}  // namespace lt::app
