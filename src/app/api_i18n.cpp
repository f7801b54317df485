#include "app/api.h"

namespace lt::app {

void register_i18n_methods(MethodTable& t) { (void)t; }

}  // namespace lt::app
