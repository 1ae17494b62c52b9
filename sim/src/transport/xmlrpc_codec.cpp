#include "transport/xmlrpc_codec.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/xml.hpp>

#include "transport/method_docs.h"
#include "transport/xml_screen.h"

namespace tolvan_sim {
namespace {

using tq3_xmlrpc::Value;

xmlrpc_c::value listMethods() {
  auto names = tq3_xmlrpc::Registry::instance().names();
  const auto& own = systemMethodNames();
  names.insert(names.end(), own.begin(), own.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<xmlrpc_c::value> items;
  items.reserve(names.size());
  for (const auto& name : names) items.push_back(xmlrpc_c::value_string(name));
  return xmlrpc_c::value_array(items);
}

bool answers(const std::string& name) {
  const auto& own = systemMethodNames();
  return std::find(own.begin(), own.end(), name) != own.end() ||
         tq3_xmlrpc::Registry::instance().contains(name);
}

std::string nameParameter(const xmlrpc_c::paramList& params) {
  params.verifyEnd(1);
  return params.getString(0);
}

xmlrpc_c::value introspect(const std::string& method, const xmlrpc_c::paramList& params) {
  if (method == "system.listMethods") {
    params.verifyEnd(0);
    return listMethods();
  }
  const std::string name = nameParameter(params);
  if (method == "system.methodExist") return xmlrpc_c::value_boolean(answers(name));
  if (!answers(name)) {
    throw xmlrpc_c::fault("no method '" + name + "'", xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
  }
  const MethodDoc* doc = findMethodDoc(name);
  if (method == "system.methodHelp") return xmlrpc_c::value_string(doc ? doc->help : "");
  // Introspection's answer for a method whose signature is not known.
  if (!doc) return xmlrpc_c::value_string("undef");
  std::vector<xmlrpc_c::value> types;
  for (const auto& type : doc->signature) types.push_back(xmlrpc_c::value_string(type));
  const std::vector<xmlrpc_c::value> signatures = {xmlrpc_c::value_array(types)};
  return xmlrpc_c::value_array(signatures);
}

xmlrpc_c::value dispatch(const std::string& method, const xmlrpc_c::paramList& params) {
  try {
    const auto& own = systemMethodNames();
    if (std::find(own.begin(), own.end(), method) != own.end()) {
      return introspect(method, params);
    }
    std::vector<Value> values;
    values.reserve(params.size());
    for (unsigned i = 0; i < params.size(); ++i) values.push_back(fromXmlrpc(params[i]));
    return toXmlrpc(tq3_xmlrpc::Registry::instance().dispatch(method, tq3_xmlrpc::Params(values)));
  } catch (const xmlrpc_c::fault&) {
    throw;
  } catch (const tq3_xmlrpc::UnknownMethod& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
  } catch (const tq3_xmlrpc::ParamError& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_TYPE);
  } catch (const std::exception& e) {
    throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_INTERNAL);
  } catch (...) {
    throw xmlrpc_c::fault("method failed", xmlrpc_c::fault::CODE_INTERNAL);
  }
}

std::string faultResponse(const std::string& text, xmlrpc_c::fault::code_t code) {
  std::string xml;
  xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(text, code)), &xml);
  return xml;
}

}  // namespace

std::string answerXmlRpc(const std::string& raw_body, std::size_t max_depth) {
  try {
    // A UTF-8 byte-order mark is allowed before the XML declaration; the parser does not
    // expect one.
    static const char BOM[] = "\xEF\xBB\xBF";
    const bool bom = raw_body.compare(0, 3, BOM) == 0;
    const std::string stripped = bom ? raw_body.substr(3) : std::string();
    const std::string& body = bom ? stripped : raw_body;
    const ScreenVerdict verdict = screenXmlBody(body, max_depth);
    if (verdict != ScreenVerdict::OK) {
      const auto code = verdict == ScreenVerdict::TOO_DEEP ? xmlrpc_c::fault::CODE_LIMIT_EXCEEDED
                        : verdict == ScreenVerdict::BAD_I8 ? xmlrpc_c::fault::CODE_PARSE
                                                           : xmlrpc_c::fault::CODE_REQUEST_REFUSED;
      return faultResponse(describe(verdict, max_depth), code);
    }
    std::string method;
    xmlrpc_c::paramList params;
    try {
      xmlrpc_c::xml::parseCall(body, &method, &params);
    } catch (const std::exception& e) {
      return faultResponse(std::string("cannot read the call: ") + e.what(),
                           xmlrpc_c::fault::CODE_PARSE);
    }
    // Built in place: copying a successful outcome reads its fault's uninitialised code.
    std::string xml;
    try {
      const xmlrpc_c::rpcOutcome outcome(dispatch(method, params));
      xmlrpc_c::xml::generateResponse(outcome, &xml);
    } catch (const xmlrpc_c::fault& f) {
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(f), &xml);
    }
    return xml;
  } catch (const std::exception& e) {
    // Encoding failed (e.g. a string that is not valid UTF-8).
    try {
      return faultResponse(std::string("cannot answer: ") + e.what(),
                           xmlrpc_c::fault::CODE_INTERNAL);
    } catch (...) {
    }
  } catch (...) {
  }
  // Last resort when even a fault cannot be generated.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><int>-500</int></value></member>"
         "<member><name>faultString</name><value><string>internal error</string></value>"
         "</member></struct></value></fault></methodResponse>\r\n";
}

Value fromXmlrpc(const xmlrpc_c::value& value) {
  switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT:
      return Value(Value::Int(xmlrpc_c::value_int(value).cvalue()));
    case xmlrpc_c::value::TYPE_I8:
      return Value(Value::I8(xmlrpc_c::value_i8(value).cvalue()));
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return Value(xmlrpc_c::value_boolean(value).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE:
      return Value(xmlrpc_c::value_double(value).cvalue());
    case xmlrpc_c::value::TYPE_STRING:
      return Value(xmlrpc_c::value_string(value).cvalue());
    case xmlrpc_c::value::TYPE_NIL:
      return Value();
    case xmlrpc_c::value::TYPE_ARRAY: {
      Value::Array array;
      for (const auto& item : xmlrpc_c::value_array(value).vectorValueValue()) {
        array.push_back(fromXmlrpc(item));
      }
      return Value(std::move(array));
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      Value::Struct members;
      for (const auto& member : xmlrpc_c::value_struct(value).cvalue()) {
        members.emplace(member.first, fromXmlrpc(member.second));
      }
      return Value(std::move(members));
    }
    default:
      throw tq3_xmlrpc::ParamError("unsupported XML-RPC value type");
  }
}

xmlrpc_c::value toXmlrpc(const Value& value) {
  switch (value.type()) {
    case Value::Type::NIL:
      return xmlrpc_c::value_nil();
    case Value::Type::BOOL:
      return xmlrpc_c::value_boolean(value.asBool());
    case Value::Type::INT:
      return xmlrpc_c::value_int(value.asInt());
    case Value::Type::I8:
      return xmlrpc_c::value_i8(value.asI8());
    case Value::Type::DOUBLE:
      return xmlrpc_c::value_double(value.asDouble());
    case Value::Type::STRING:
      return xmlrpc_c::value_string(value.asString());
    case Value::Type::ARRAY: {
      xmlrpc_c::carray array;
      for (const auto& item : value.asArray()) array.push_back(toXmlrpc(item));
      return xmlrpc_c::value_array(array);
    }
    case Value::Type::STRUCT: {
      xmlrpc_c::cstruct members;
      for (const auto& member : value.asStruct()) {
        members.emplace(member.first, toXmlrpc(member.second));
      }
      return xmlrpc_c::value_struct(members);
    }
  }
  throw std::logic_error("unknown tq3_xmlrpc value type");
}

void limitXmlrpcParser(std::size_t max_depth, std::size_t max_size) {
  xmlrpc_limit_set(XMLRPC_NESTING_LIMIT_ID, max_depth);
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, max_size);
}

}  // namespace tolvan_sim
