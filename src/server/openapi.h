// The API description of the route plans: an OpenAPI 3.1 document (JSON)
// with a path per route url, its ":name" variables as path parameters, and
// an operation per enabled verb with its request fields, session needs and
// answers. `tesk --openapi` prints it; the server answers it at OpenApiPath.
//
// Thread safety: a pure function of its arguments.
#pragma once

#include <string>
#include <vector>

#include "routes/routeplan.h"

namespace tesk {

// The document for routes, in reading order. A later route with the url of
// an earlier one replaces it, as in the route table.
std::string OpenApiDocument(const std::vector<const TRoutePlan*>& routes);

}  // namespace tesk
