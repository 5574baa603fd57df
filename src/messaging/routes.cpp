#include "messaging/routes.h"

namespace meshlark::messaging {

void install_routes(web::HttpServer&, app::State&) {
  // Each messaging endpoint registers its route here as it lands.
}

}  // namespace meshlark::messaging
