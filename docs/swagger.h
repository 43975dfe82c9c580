#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/router.h"

// The API description page under "/swagger/*": the embedded Swagger UI and
// "doc.json", an OpenAPI 3 document derived from every registered route
// (each route's RouteOptions::doc adds its own summary, body and answers).
namespace dv::docs {

// Registers GET "/swagger/*" on `root`. The document is built on the first
// request, when every route is in place; `apiBase` groups the operations.
void registerSwagger(http::Group root, const http::Router& router, std::string apiBase);

// The OpenAPI document for the router's routes.
nlohmann::json describe(const http::Router& router, const std::string& apiBase);

}  // namespace dv::docs
