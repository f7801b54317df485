/*
 * Holds a registration function that leaves the method table unchanged.
 */
#include "app/api.h"

namespace lt::app {

void register_frame_methods(MethodTable& t) { (void)t; }

}  // namespace lt::app
