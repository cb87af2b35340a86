/*
 * Turns an API document and a set of handler slots into one function from request to answer.
 * LoadDocument lists the document's operations, Init makes operation objects from the slots and
 * files them by method and path template, and BuildRoutes joins the two into a router. A request
 * is tried against the documentation paths first, then matched, bound to a parameter record, given
 * to its handler and written by Respond, which writes error answers too. Slots, middleware and
 * page settings have to be in place before Serve, because the start-up steps copy what they find.
 */
#include "restapi/kestrane_api.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "restapi/media_type.h"
#include "restapi/route_table.h"
#include "restapi/router.h"

namespace kestrane::restapi {
namespace {

// Spelled as the keys of a path item. Their order here is also the order in which the operations
// of one path become routes.
constexpr const char* kOperationKeys[] = {"get", "put", "post", "delete", "options", "head", "patch"};
constexpr std::string_view kJSONMime = "application/json";

// The unsigned char parameter matters: std::toupper is undefined for the negative values a plain
// char can hold.
std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compares without regard to case, so "Application/JSON" in a document counts as
// "application/json" and is not added a second time by BuildRoutes.
bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::any_of(list, [&](const std::string& item) { return lower(item) == lower(value); });
}

// "/" is filed as the empty path.
std::string tableKey(std::string_view path) { return path == "/" ? std::string() : std::string(path); }

// Lenient on purpose of reading: a value that is no array gives an empty list, and items that are
// not strings are skipped.
std::vector<std::string> stringList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// Every Accept header of the request as one list; nothing when there is none.
std::optional<std::string> acceptOf(const Request& request) {
  // Repeated headers are joined with commas: "text/plain" and "application/json" give
  // "text/plain,application/json". Request::header would return the first one alone. An Accept
  // header with an empty value still gives a value, unlike an absent one.
  std::optional<std::string> accept;
  for (const Header& h : request.headers) {
    if (lower(h.name) != "accept") continue;
    accept = accept ? *accept + "," + h.value : h.value;
  }
  return accept;
}

// The base path joined with a path, as a cleaned path.
std::string joinPath(std::string_view base, std::string_view path) {
  // The added "/" may double up, as "/" and "/tasks" give "///tasks"; CleanPath brings the result
  // to the form that Dispatch looks up.
  return CleanPath(std::string(base) + "/" + std::string(path));
}

// Works character by character on the input, so the "&" of an entity it has just written is not
// escaped again. Both kinds of quote are covered because the pages put a value inside a quoted
// attribute.
std::string escapeHtmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text is a fmt pattern: {0} is the title and {1} the document's URL, while literal braces of
// the style sheet have to be doubled or fmt would read them as fields.
std::string redocPage(std::string_view title, std::string_view documentURL) {
  return fmt::format(R"(<!DOCTYPE html>
<html>
  <head>
    <title>{0}</title>
    <meta charset="utf-8"/>
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <link href="https://fonts.googleapis.com/css?family=Montserrat:300,400,700|Roboto:300,400,700" rel="stylesheet">
    <style>
      body {{
        margin: 0;
        padding: 0;
      }}
    </style>
  </head>
  <body>
    <redoc spec-url='{1}'></redoc>
    <script src="https://cdn.jsdelivr.net/npm/redoc/bundles/redoc.standalone.js"> </script>
  </body>
</html>
)",
                     escapeHtmlText(title), escapeHtmlText(documentURL));
}

// Same pattern rules as redocPage; here the braces of the script are doubled as well.
std::string swaggerUIPage(std::string_view title, std::string_view documentURL) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8">
    <title>{0}</title>
    <link rel="stylesheet" type="text/css" href="https://unpkg.com/swagger-ui-dist/swagger-ui.css">
    <style>
      body {{
        margin: 0;
        padding: 0;
      }}
    </style>
  </head>
  <body>
    <div id="swagger-ui"></div>
    <script src="https://unpkg.com/swagger-ui-dist/swagger-ui-bundle.js"> </script>
    <script>
      window.onload = function() {{
        window.ui = SwaggerUIBundle({{url: '{1}', dom_id: '#swagger-ui'}});
      }};
    </script>
  </body>
</html>
)",
                     escapeHtmlText(title), escapeHtmlText(documentURL));
}

}  // namespace

// The result keeps a view of `written`, not a copy, so that text must outlive the Document. `flat`
// is needed only during the call.
Result<Document> LoadDocument(std::string_view written, std::string_view flat) {
  try {
    // The written form is only checked for syntax; everything routing needs is read from the
    // flattened one.
    if (!nlohmann::json::accept(written)) return Fail(Error{"the API document is not JSON", ErrorKind::kJson});
    const nlohmann::json doc = nlohmann::json::parse(flat);
    Document out;
    out.written = written;
    // at() throws when a key is absent, and the handler below turns that into a failure. Title,
    // paths and each operationId are thus required, while basePath, consumes and produces have
    // defaults.
    out.title = doc.at("info").at("title").get<std::string>();
    out.basePath = doc.value("basePath", std::string("/"));
    const std::vector<std::string> consumes = stringList(doc.value("consumes", nlohmann::json::array()));
    const std::vector<std::string> produces = stringList(doc.value("produces", nlohmann::json::array()));
    // nlohmann::json keeps object keys sorted, so paths arrive in key order, whatever their order
    // in the text.
    for (const auto& [path, item] : doc.at("paths").items()) {
      for (const char* method : kOperationKeys) {
        if (!item.contains(method)) continue;
        const nlohmann::json& op = item.at(method);
        // An operation's own consumes or produces list replaces the document-wide one and is not
        // merged with it; even an empty list replaces it.
        RouteInfo route{upper(method), path, op.at("operationId").get<std::string>(),
                        op.contains("consumes") ? stringList(op.at("consumes")) : consumes,
                        op.contains("produces") ? stringList(op.at("produces")) : produces};
        out.routes.push_back(std::move(route));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error{std::string("the API document cannot be read: ") + e.what(), ErrorKind::kJson});
  }
}

// The routing context: the router over the document's routes and the steps an operation
// object takes (bind and validate, respond). Built once; read-only while serving.
class RoutingContext {
 public:
  explicit RoutingContext(KestraneAPI& api) : api_(api) {}

  struct RouteEntry {
    RouteInfo info;  // with "application/json" among its consumed and produced types
    OperationHandler handler;
  };

  // Builds the routes (once) from the document and the handler table.
  void BuildRoutes(KestraneAPI& api) {
    // A second call would add every route to the router again. It also means that changes to the
    // handler table after the first call do not reach the routes.
    if (built_) return;
    built_ = true;
    for (const RouteInfo& info : api.APIDocument().routes) {
      auto handler = api.HandlerFor(info.method, info.path);
      // An operation of the document without an entry in the handler table gets no route.
      if (!handler) continue;
      RouteEntry route{info, std::move(*handler)};
      // The handler table is keyed by the template without the base path, so the lookup above has
      // to come before the path is joined.
      route.info.path = joinPath(api.APIDocument().basePath, info.path);
      if (!containsFold(route.info.consumes, kJSONMime)) route.info.consumes.emplace_back(kJSONMime);
      if (!containsFold(route.info.produces, kJSONMime)) route.info.produces.emplace_back(kJSONMime);
      // The router's id is the index the entry is about to get, so Add must run before push_back:
      // the first route has id 0 while routes_ is still empty.
      router_.Add(route.info.method, route.info.path, routes_.size());
      routes_.push_back(std::move(route));
    }
  }

  void WrapRoutes(const HandlerBuilder& builder) {
    // Wraps the copies held by the routes, outside whatever AddMiddlewareFor has already put
    // around them in the handler table.
    for (RouteEntry& route : routes_) route.handler = builder(std::move(route.handler));
  }

  // Routes the request and serves it, or answers 404 / 405.
  Response Dispatch(const Request& request, std::string_view escapedPath) const {
    const std::string cleaned = CleanPath(escapedPath);
    if (auto match = router_.Lookup(request.method, cleaned))
      return ServeRoute(match->id, request, std::move(match->params));
    // The methods are looked up by the cleaned path, but the answer quotes the path as the client
    // escaped it.
    return ServeUnrouted(request, escapedPath, router_.OtherMethods(request.method, cleaned));
  }

  std::vector<RouteInfo> Routes() const {
    std::vector<RouteInfo> out;
    for (const RouteEntry& route : routes_) out.push_back(route.info);
    return out;
  }

  // `route` must be an index from Routes or an id from the router; it is used without a range
  // check. The matched record points at the entry's info, which stays in place while serving.
  Response ServeRoute(std::size_t route, const Request& request, std::vector<PathParam> params) const {
    const RouteEntry& entry = routes_[route];
    MatchedRoute matched{&entry.info, std::move(params), false, nullptr};
    return entry.handler(request, matched);
  }

  // 404 when `allowed` is empty, else 405 naming the methods allowed.
  Response ServeUnrouted(const Request& request, std::string_view escapedPath, std::vector<std::string> allowed) const {
    // `allowed` is moved only in the 405 branch, after its emptiness has been tested.
    const APIError error = allowed.empty() ? APIError::Coded(404, fmt::format("path {} was not found", escapedPath))
                                           : APIError::MethodNotAllowed(request.method, std::move(allowed));
    return Respond(request, {std::string(kJSONMime)}, nullptr, nullptr, &error);
  }

  // Body detection, the request's media type, the answer's media type, then the record's own
  // binding. Errors of the media-type steps come in a composite of one member.
  template <typename Params>
  std::optional<APIError> BindValidRequest(const Request& request, MatchedRoute& route, Params& params) const {
    std::vector<APIError> failures;
    std::string requestType;
    // Only the presence of body bytes counts, not the method: a GET sent with a body goes through
    // the Content-Type checks too.
    route.hasBody = !request.body.empty();
    if (route.hasBody) {
      const std::string_view header = request.header("Content-Type").value_or("");
      // A body without Content-Type is taken as "application/octet-stream", so a route that
      // consumes only JSON answers it with 415.
      const std::string_view value = header.empty() ? std::string_view("application/octet-stream") : header;
      auto mediaType = ParseMediaType(value);
      if (!mediaType) {
        failures.push_back(APIError::ParseError("Content-Type", "header", header, mediaType.error().text()));
      } else if (!IsAllowedMediaType(*mediaType, route.route->consumes)) {
        failures.push_back(
            APIError::Coded(415, fmt::format("unsupported media type {}, only {} are allowed",
                                             common::Quote(*mediaType), common::FormatList(route.route->consumes))));
      } else {
        const auto consumers = api_.ConsumersFor(route.route->consumes);
        const auto found = consumers.find(*mediaType);
        // The type is allowed by the route but has no reader registered: a set-up error on the
        // server, hence 500 and not 415.
        if (found == consumers.end() || found->second == nullptr) {
          failures.push_back(APIError::Coded(500, fmt::format("no consumer registered for {}", *mediaType)));
        } else {
          route.consumer = found->second;
          requestType = *mediaType;
        }
      }
    }
    // Accept is looked at only when the body's type was accepted, so a client with both wrong is
    // told about the body first.
    if (failures.empty()) {
      if (route.route->produces.empty() && requestType.empty()) requestType = "*/*";
      if (NegotiateContentType(acceptOf(request), route.route->produces, requestType).empty()) {
        failures.push_back(APIError::Coded(406, fmt::format("unsupported media type requested, only {} are available",
                                                            common::FormatList(route.route->produces))));
      }
    }
    // Parameters are bound only after both media-type steps pass, since the record's binding may
    // rely on the consumer set above.
    if (!failures.empty()) return APIError::Composite(std::move(failures));
    return params.BindRequest(request, route);
  }

  // Writes a response object or an error with the media type negotiated among `produces`
  // (JSON last).
  Response Respond(const Request& request, const std::vector<std::string>& produces, const MatchedRoute* route,
                   Responder* responder, const APIError* error) const {
    // The default type is left out of the loop and added once at the end, which makes it the last
    // offer: {"application/json", "text/plain"} becomes {"text/plain", "application/json"} with
    // the JSON default.
    std::vector<std::string> offers;
    for (const std::string& type : produces) {
      if (type != api_.DefaultProduces()) offers.push_back(type);
    }
    offers.push_back(api_.DefaultProduces());
    const std::string format = NegotiateContentType(acceptOf(request), offers, "");

    Response response;
    SetHeader(response, "Content-Type", format);
    if (responder != nullptr) {
      const auto producers = api_.ProducersFor(produces);
      // Parameters are cut off before the lookup: "text/plain; charset=utf-8" is looked up as
      // "text/plain". Without a ";" the whole string is used.
      auto found = producers.find(lower(format.substr(0, format.find(';'))));
      const Producer* producer = found != producers.end() ? found->second : nullptr;
      // No writer for the negotiated type: the default type's writer is used instead, and only
      // when that is absent too does the answer become a 500.
      if (producer == nullptr) {
        const auto defaults = api_.ProducersFor({api_.DefaultProduces()});
        const auto fallback = defaults.find(api_.DefaultProduces());
        producer = fallback != defaults.end() ? fallback->second : nullptr;
      }
      if (producer != nullptr && *producer) {
        responder->WriteResponse(response, *producer);
      } else {
        const APIError missing = APIError::Coded(500, fmt::format("can't find a producer for {}", format));
        api_.ServeErrorFor("")(request, &missing, response);
      }
      return response;
    }
    // Reached for errors and for handlers that gave no answer. An error must still be sent when
    // nothing suits the client's Accept, so an empty result falls back to JSON.
    if (format.empty()) SetHeader(response, "Content-Type", std::string(kJSONMime));
    const std::string operationId = route != nullptr ? route->route->operationId : "";
    api_.ServeErrorFor(operationId)(request, error, response);
    return response;
  }

 private:
  // The record that owns this context. Readers, writers and the error writer are fetched from it
  // on each request, not copied at start-up as handlers are.
  KestraneAPI& api_;
  bool built_ = false;
  Router router_;
  // The router's ids are indexes into this vector, so entries must not be removed or reordered
  // once added.
  std::vector<RouteEntry> routes_;
};

namespace {

// Ties one slot to the request steps: bind, call, respond. The slot's function is copied into the
// closure, so assigning the slot later does not change an operation already made. The context is
// held by reference and must outlive it.
template <typename Params>
OperationHandler makeOperation(RoutingContext& context, HandlerFunc<Params> handler) {
  return [&context, handler = std::move(handler)](const Request& request, const MatchedRoute& matched) {
    // A copy, because binding writes hasBody and the consumer into it, while the caller's record
    // is const.
    MatchedRoute route = matched;
    Params params;
    if (auto error = context.BindValidRequest(request, route, params)) {
      return context.Respond(request, route.route->produces, &route, nullptr, &*error);
    }
    // An empty handler and one that returns null are treated alike: Respond gets neither responder
    // nor error, and the error writer is called with nullptr.
    const ResponderPtr answer = handler ? handler(params) : nullptr;
    if (!answer) return context.Respond(request, route.route->produces, &route, nullptr, nullptr);
    return context.Respond(request, route.route->produces, &route, answer.get(), nullptr);
  };
}

// Fills a slot until a real handler is assigned. The message is formatted once, here, and each
// call returns a new responder holding it.
template <typename Params>
HandlerFunc<Params> notImplemented(std::string operation) {
  return [message = fmt::format("operation {} has not yet been implemented", operation)](const Params&) {
    return std::make_unique<NotImplemented>(message);
  };
}

}  // namespace

// Every slot starts out callable, so an API with only some handlers assigned can still be served.
// The error writer is named with its namespace because plain ServeError would mean the member
// being initialised.
KestraneAPI::KestraneAPI(Document document)
    : JSONConsumer(NewJSONConsumer()),
      JSONProducer(NewJSONProducer()),
      TxtProducer(NewTxtProducer()),
      CreateTaskHandler(notImplemented<CreateTaskParams>("CreateTask")),
      GetProcessByIDHandler(notImplemented<GetProcessByIDParams>("GetProcessByID")),
      GetProcessesHandler(notImplemented<GetProcessesParams>("GetProcesses")),
      GetProcessesByTaskIDHandler(notImplemented<GetProcessesByTaskIDParams>("GetProcessesByTaskID")),
      GetStreamByProcessIDHandler(notImplemented<GetStreamByProcessIDParams>("GetStreamByProcessID")),
      GetSwaggerSchemaHandler(notImplemented<GetSwaggerSchemaParams>("GetSwaggerSchema")),
      GetTaskByIDHandler(notImplemented<GetTaskByIDParams>("GetTaskByID")),
      GetTasksHandler(notImplemented<GetTasksParams>("GetTasks")),
      RetryTaskByIDHandler(notImplemented<RetryTaskByIDParams>("RetryTaskByID")),
      StopProcessByIDHandler(notImplemented<StopProcessByIDParams>("StopProcessByID")),
      StopTaskByIDHandler(notImplemented<StopTaskByIDParams>("StopTaskByID")),
      ServeError(restapi::ServeError),
      document_(std::move(document)),
      formats_(models::DefaultFormats()) {}

// Defined here, where RoutingContext is complete: the header only declares it, and unique_ptr
// needs the full type to delete it.
KestraneAPI::~KestraneAPI() = default;

// A slot still holding its "not yet implemented" handler counts as set; only an empty function is
// reported. With two of them empty the text reads "missing registration: JSONProducer,
// GetTasksHandler".
Status KestraneAPI::Validate() const {
  std::vector<std::string> missing;
  auto check = [&](bool set, const char* name) {
    if (!set) missing.emplace_back(name);
  };
  check(static_cast<bool>(JSONConsumer), "JSONConsumer");
  check(static_cast<bool>(JSONProducer), "JSONProducer");
  check(static_cast<bool>(TxtProducer), "TxtProducer");
  check(static_cast<bool>(CreateTaskHandler), "CreateTaskHandler");
  check(static_cast<bool>(GetProcessByIDHandler), "GetProcessByIDHandler");
  check(static_cast<bool>(GetProcessesHandler), "GetProcessesHandler");
  check(static_cast<bool>(GetProcessesByTaskIDHandler), "GetProcessesByTaskIDHandler");
  check(static_cast<bool>(GetStreamByProcessIDHandler), "GetStreamByProcessIDHandler");
  check(static_cast<bool>(GetSwaggerSchemaHandler), "GetSwaggerSchemaHandler");
  check(static_cast<bool>(GetTaskByIDHandler), "GetTaskByIDHandler");
  check(static_cast<bool>(GetTasksHandler), "GetTasksHandler");
  check(static_cast<bool>(RetryTaskByIDHandler), "RetryTaskByIDHandler");
  check(static_cast<bool>(StopProcessByIDHandler), "StopProcessByIDHandler");
  check(static_cast<bool>(StopTaskByIDHandler), "StopTaskByIDHandler");
  if (missing.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < missing.size(); i++) names += (i > 0 ? ", " : "") + missing[i];
  return Fail("missing registration: {}", names);
}

RoutingContext& KestraneAPI::Context() {
  // Created once and never replaced, because the operation objects and the dispatch keep using
  // this same object.
  if (!context_) context_ = std::make_unique<RoutingContext>(*this);
  return *context_;
}

void KestraneAPI::Init() {
  // Rebuilding a filled table would drop the wrappers that AddMiddlewareFor has put into it.
  if (!handlers_.empty()) return;
  RoutingContext& context = Context();
  // Keyed by the document's operationId, which differs from the slot's name in case: "getTaskById"
  // is served by GetTaskByIDHandler. The ids must match those of the route table exactly.
  const std::map<std::string_view, OperationHandler> operations = {
      {"createTask", makeOperation(context, CreateTaskHandler)},
      {"getProcessById", makeOperation(context, GetProcessByIDHandler)},
      {"getProcesses", makeOperation(context, GetProcessesHandler)},
      {"getProcessesByTaskId", makeOperation(context, GetProcessesByTaskIDHandler)},
      {"getStreamByProcessId", makeOperation(context, GetStreamByProcessIDHandler)},
      {"getSwaggerSchema", makeOperation(context, GetSwaggerSchemaHandler)},
      {"getTaskById", makeOperation(context, GetTaskByIDHandler)},
      {"getTasks", makeOperation(context, GetTasksHandler)},
      {"retryTaskById", makeOperation(context, RetryTaskByIDHandler)},
      {"stopProcessById", makeOperation(context, StopProcessByIDHandler)},
      {"stopTaskById", makeOperation(context, StopTaskByIDHandler)},
  };
  for (const TableRoute& route : RouteTable()) {
    const auto operation = operations.find(route.operationId);
    if (operation == operations.end()) continue;  // the document and its page are served by Serve
    handlers_[std::string(route.method)][tableKey(route.pathTemplate)] = operation->second;
  }
}

// Finds nothing until Init has filled the table. The caller gets a copy, so wrapping it leaves the
// table's own object as it was.
std::optional<OperationHandler> KestraneAPI::HandlerFor(std::string_view method, std::string_view path) {
  const auto byMethod = handlers_.find(upper(method));
  if (byMethod == handlers_.end()) return std::nullopt;
  const auto found = byMethod->second.find(tableKey(path));
  if (found == byMethod->second.end()) return std::nullopt;
  return found->second;
}

void KestraneAPI::AddMiddlewareFor(std::string_view method, std::string_view path, const HandlerBuilder& builder) {
  // There must be an object to wrap, so the table is built now; this also fixes the handlers, and
  // slots assigned afterwards are not picked up.
  Init();
  const auto byMethod = handlers_.find(upper(method));
  if (byMethod == handlers_.end()) return;
  const auto found = byMethod->second.find(tableKey(path));
  if (found == byMethod->second.end()) return;
  // Each call wraps the result of the one before, so the middleware added last runs first. An
  // unknown method or path has returned above without effect.
  found->second = builder(std::move(found->second));
}

// Every operation shares the one error writer; the id does not affect the choice.
ServeErrorFunc KestraneAPI::ServeErrorFor(std::string_view) const { return ServeError; }

// Keys keep the spelling of `mediaTypes`, and types without a reader are left out. The pointers
// refer to members of this record, so they must not be used after it is gone.
std::map<std::string, const Consumer*> KestraneAPI::ConsumersFor(const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, const Consumer*> out;
  for (const std::string& type : mediaTypes) {
    if (type == kJSONMime) out[type] = &JSONConsumer;
    // Comes after the built-in reader so that one registered for the same type takes its place.
    if (auto custom = customConsumers_.find(type); custom != customConsumers_.end()) out[type] = &custom->second;
  }
  return out;
}

// Same rules as ConsumersFor, with "text/plain" as a second built-in type.
std::map<std::string, const Producer*> KestraneAPI::ProducersFor(const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, const Producer*> out;
  for (const std::string& type : mediaTypes) {
    if (type == kJSONMime) out[type] = &JSONProducer;
    if (type == "text/plain") out[type] = &TxtProducer;
    if (auto custom = customProducers_.find(type); custom != customProducers_.end()) out[type] = &custom->second;
  }
  return out;
}

// Registering a type again replaces its reader. Lookup is by exact spelling, so use the one in the
// document's lists.
void KestraneAPI::RegisterConsumer(std::string mediaType, Consumer consumer) {
  customConsumers_[std::move(mediaType)] = std::move(consumer);
}

void KestraneAPI::RegisterProducer(std::string mediaType, Producer producer) {
  customProducers_[std::move(mediaType)] = std::move(producer);
}

void KestraneAPI::RegisterFormat(std::string name, models::FormatRegistry::Check check) {
  formats_.Add(std::move(name), std::move(check));
}

HTTPHandler KestraneAPI::Serve(const HandlerBuilder& builder) {
  Init();
  RoutingContext& context = Context();
  // Needs the table that Init has just filled, and must precede WrapRoutes, which works on the
  // routes built here.
  context.BuildRoutes(*this);
  if (builder) context.WrapRoutes(builder);

  docsPath_ = joinPath(document_.basePath, kDocsPath);
  // The page is rendered once, here, so a later change of page style or document title does not
  // show in it.
  docsPage_ = useSwaggerUI_ ? swaggerUIPage(document_.title, kDocumentPath) : redocPage(document_.title, kDocumentPath);
  return [this](const Request& request) {
    const std::string_view escaped = EscapedPath(request.target);
    // Documentation paths are tried before routing and win over a route with the same path. They
    // are compared in decoded form, while the router is given the escaped path.
    if (auto document = ServeDocuments(request, DecodedCleanPath(escaped))) return std::move(*document);
    return WithoutBodyForHead(request, context_->Dispatch(request, escaped));
  };
}

std::optional<Response> KestraneAPI::ServeDocuments(const Request& request, std::string_view decodedCleanPath) const {
  Response response;
  // The document is served at its fixed path without the base path; only the page's path is joined
  // with it. The method is not looked at in either case.
  if (decodedCleanPath == kDocumentPath) {
    SetHeader(response, "Content-Type", "application/json");
    response.body = document_.written;
  } else if (decodedCleanPath == docsPath_) {
    SetHeader(response, "Content-Type", "text/html; charset=utf-8");
    response.body = docsPage_;
  } else {
    // Tells the caller to go on with routing; it is not a 404.
    return std::nullopt;
  }
  return WithoutBodyForHead(request, std::move(response));
}

// The context exists only after Init, Serve or Context has run, and it has routes only after
// Serve.
std::vector<RouteInfo> KestraneAPI::Routes() const { return context_->Routes(); }

Response KestraneAPI::ServeRoute(std::size_t route, const Request& request, std::vector<PathParam> params) const {
  // The context's own ServeRoute leaves the body in place, so the HEAD rule is applied here, as
  // the dispatch of Serve does for itself.
  return WithoutBodyForHead(request, context_->ServeRoute(route, request, std::move(params)));
}

Response KestraneAPI::ServeUnrouted(const Request& request, std::string_view escapedPath,
                                    std::vector<std::string> allowed) const {
  return WithoutBodyForHead(request, context_->ServeUnrouted(request, escapedPath, std::move(allowed)));
}

}  // namespace kestrane::restapi
