/*
 * Turns the text of an XML-RPC call into the text of its response, and does the client's half in
 * reverse: encoding a call and decoding a response. A request is read and screened, then
 * dispatched to the introspection methods or the registry, and the result is written out. Errors
 * below the dispatch travel as a thrown Fault, which answerXmlRpc turns into a fault response.
 */
#include "tolvan_wire/xmlrpc_codec.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "tolvan_support/xml_screen.h"
#include "tolvan_wire/method_docs.h"
#include "tolvan_wire/xmlrpc_reader.h"
#include "tolvan_wire/xmlrpc_writer.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

// ---------------------------------------------------------------------------------------
// Calling

/// A fault to answer with.
struct Fault {
  int code;
  std::string text;
};

// Sorting comes first because std::unique drops only neighbouring duplicates: a name both
// registered and built in is listed once. The names are a local copy, so moving them out leaves
// the registry alone.
Value listMethods() {
  auto names = tq3_xmlrpc::Registry::instance().names();
  const auto& own = systemMethodNames();
  names.insert(names.end(), own.begin(), own.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Value::Array items;
  items.reserve(names.size());
  for (auto& name : names) items.emplace_back(std::move(name));
  return Value(std::move(items));
}

bool isSystemMethod(const std::string& name) {
  const auto& own = systemMethodNames();
  return std::find(own.begin(), own.end(), name) != own.end();
}

bool answers(const std::string& name) {
  return isSystemMethod(name) || tq3_xmlrpc::Registry::instance().contains(name);
}

// Expects a name isSystemMethod accepted: whatever matches none of the comparisons is answered as
// a request for signatures.
Value introspect(const std::string& method, const std::vector<Value>& params) {
  // As with every method here, parameters beyond those a method reads are ignored.
  if (method == "system.listMethods") return listMethods();
  if (params.empty() || params[0].type() != Value::Type::STRING) {
    throw Fault{fault_code::TYPE, method + " takes one parameter, a method name (string)"};
  }
  const std::string& name = params[0].asString();
  // Must precede the check below, since an unknown name is a plain false here and a fault for the
  // others.
  if (method == "system.methodExist") return Value(answers(name));
  if (!answers(name)) throw Fault{fault_code::NO_SUCH_METHOD, "no method '" + name + "'"};
  const MethodDoc* doc = findMethodDoc(name);
  if (method == "system.methodHelp") return Value(doc ? doc->help : std::string());
  // Introspection's answer for a method whose signature is not known.
  if (!doc) return Value("undef");
  // One inner array per calling form, so a method with two forms yields two arrays of type names.
  Value::Array signatures;
  for (const auto& form : doc->signatures) {
    Value::Array types;
    for (const auto& type : form) types.emplace_back(type);
    signatures.emplace_back(std::move(types));
  }
  return Value(std::move(signatures));
}

// System names are tried first, so a registered method of the same name is never reached. What a
// method throws leaves here as a Fault.
Value dispatch(const std::string& method, std::vector<Value> params) {
  try {
    if (isSystemMethod(method)) return introspect(method, params);
    return tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params(std::move(params)));
  } catch (const Fault&) {
    // Without this handler a Fault from introspect would reach the catch-all and lose its code and
    // text.
    throw;
  } catch (const tq3_xmlrpc::UnknownMethod& e) {
    throw Fault{fault_code::NO_SUCH_METHOD, e.what()};
  } catch (const tq3_xmlrpc::ParamError& e) {
    throw Fault{fault_code::TYPE, e.what()};
  } catch (const std::exception& e) {
    throw Fault{fault_code::INTERNAL, e.what()};
  } catch (...) {
    throw Fault{fault_code::INTERNAL, "method failed"};
  }
}

std::string refusal(const tolvan_support::XmlScreenResult& screened, std::size_t max_depth) {
  switch (screened.verdict) {
    case tolvan_support::XmlVerdict::NOT_UTF8:
      return faultResponse(fault_code::REFUSED,
                           "request refused: the body is not text (it holds a NUL byte)");
    case tolvan_support::XmlVerdict::ENCODING:
      return faultResponse(fault_code::REFUSED, "request refused: the declared encoding '" +
                                                    screened.reason +
                                                    "' is not read (UTF-8, UTF-16, ISO-8859-1 "
                                                    "and US-ASCII are)");
    case tolvan_support::XmlVerdict::DECLARATION:
      return faultResponse(fault_code::REFUSED,
                           "request refused: XML-RPC takes no DOCTYPE or entity declarations");
    case tolvan_support::XmlVerdict::TOO_DEEP:
      return faultResponse(fault_code::LIMIT, "request refused: elements nested deeper than " +
                                                  std::to_string(max_depth));
    case tolvan_support::XmlVerdict::MALFORMED:
    case tolvan_support::XmlVerdict::OK:
      // Both share the parse fault below, as would a verdict added without a case of its own.
      break;
  }
  return faultResponse(fault_code::PARSE,
                       "cannot read the call: " + tolvan_support::describe(screened, max_depth));
}

}  // namespace

std::string answerXmlRpc(std::string_view body, std::size_t max_depth) {
  try {
    XmlRpcMessage call;
    const tolvan_support::XmlScreenResult screened =
        readXmlRpc(body, max_depth, XmlRpcRoot::CALL, &call);
    // The reader fills call even for a refused text, so it may hold half a message and must not be
    // dispatched.
    if (!screened.ok()) return refusal(screened, max_depth);
    if (!call.error.empty()) {
      return faultResponse(fault_code::PARSE, "cannot read the call: " + call.error);
    }
    // Such values were read as nil; going on would hand the method a nil in their place.
    if (call.unsupported) {
      return faultResponse(fault_code::TYPE, "unsupported XML-RPC value type");
    }
    try {
      const Value result = dispatch(call.method, std::move(call.params));
      return resultResponse(result);
    } catch (const Fault& fault) {
      return faultResponse(fault.code, fault.text);
    } catch (const Unwritable& e) {
      // The method has already run by now, so its effects stand although the caller gets a fault,
      // as when it returns a NaN. The partly written answer is dropped.
      return faultResponse(fault_code::INTERNAL, std::string("cannot answer: ") + e.what());
    }
  } catch (...) {
  }
  // Last resort (out of memory, most likely).
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><int>-500</int></value></member>"
         "<member><name>faultString</name><value><string>internal error</string></value>"
         "</member></struct></value></fault></methodResponse>\r\n";
}

// Without parameters an empty <params> element is still written. Throws Unwritable if the name or
// a value holds something XML-RPC cannot carry.
std::string encodeCall(const std::string& method, const std::vector<Value>& params) {
  std::string xml = XML_DECLARATION;
  xml += "<methodCall><methodName>";
  appendEscaped(xml, method);
  xml += "</methodName><params>";
  for (const Value& param : params) {
    xml += "<param>";
    appendValue(xml, param);
    xml += "</param>";
  }
  xml += "</params></methodCall>\r\n";
  return xml;
}

// The reader stores a fault's value in params too, so the size alone cannot tell a fault from a
// result and the flag is tested as well. The size test also guards front().
boost::optional<Value> decodeResponse(std::string_view body, std::size_t max_depth) {
  XmlRpcMessage response;
  if (!readXmlRpc(body, max_depth, XmlRpcRoot::RESPONSE, &response).ok() ||
      !response.error.empty() || response.unsupported || response.fault ||
      response.params.size() != 1) {
    return boost::none;
  }
  return std::move(response.params.front());
}

}  // namespace tolvan_sim
