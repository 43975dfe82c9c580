#pragma once
#include <cstdio>
#include <string>

#include "core/http/context.h"

// The application-wide middleware.
namespace dv::http {

// One line per request: "${time} ${status} - ${latency} ${method} ${path} \n",
// status and method in terminal colours. Answers errors of later handlers
// itself so that the line shows the final status. On routes that run on the
// I/O thread the line is written there.
Handler requestLogger(std::FILE* out = stdout);

// Turns any exception other than dv::Error into a 500 answer with a generic
// text; the exception's type, text and the stack go to standard error.
Handler recover();

// CORS. `allowOrigins` is "*" or a comma-separated list of origins. A
// preflight (OPTIONS with Access-Control-Request-Method) is answered here
// with 204 and reaches no route.
Handler cors(std::string allowOrigins = "*");

// Go-style duration text ("1.5ms", "230µs"), as the request log shows it.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace dv::http
