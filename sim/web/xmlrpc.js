// A small XML-RPC client over fetch: encodes a call, decodes the answer, and turns a fault
// into an XmlRpcFault and a lost or slow connection into an XmlRpcTransportError.
"use strict";

class XmlRpcFault extends Error {
  constructor(code, message) {
    super(`fault ${code}: ${message}`);
    this.name = "XmlRpcFault";
    this.code = code;
    this.faultString = message;
  }
}

class XmlRpcTransportError extends Error {
  constructor(message) {
    super(message);
    this.name = "XmlRpcTransportError";
  }
}

const XmlRpc = (() => {
  // Marks a number that must go as <double> even when it is whole.
  class Double {
    constructor(value) {
      this.value = value;
    }
  }

  function escapeText(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function encodeValue(value) {
    if (value === null || value === undefined) return "<nil/>";
    if (value instanceof Double) return `<double>${Number(value.value)}</double>`;
    switch (typeof value) {
      case "boolean":
        return `<boolean>${value ? 1 : 0}</boolean>`;
      case "number":
        if (!Number.isFinite(value)) throw new TypeError("XML-RPC has no " + value);
        if (Number.isInteger(value) && value >= -2147483648 && value <= 2147483647) {
          return `<int>${value}</int>`;
        }
        return `<double>${value}</double>`;
      case "string":
        return `<string>${escapeText(value)}</string>`;
      default:
        break;
    }
    if (Array.isArray(value)) {
      return `<array><data>${value.map((v) => `<value>${encodeValue(v)}</value>`).join("")}` +
             "</data></array>";
    }
    const members = Object.keys(value).map(
        (name) => `<member><name>${escapeText(name)}</name><value>${encodeValue(value[name])}` +
                  "</value></member>");
    return `<struct>${members.join("")}</struct>`;
  }

  function encodeCall(method, params) {
    const encoded = params.map((p) => `<param><value>${encodeValue(p)}</value></param>`);
    return `<?xml version="1.0"?><methodCall><methodName>${escapeText(method)}</methodName>` +
           `<params>${encoded.join("")}</params></methodCall>`;
  }

  function elementChildren(node) {
    return Array.from(node.childNodes).filter((n) => n.nodeType === Node.ELEMENT_NODE);
  }

  function child(node, name) {
    const found = elementChildren(node).find((n) => n.localName === name);
    if (!found) throw new XmlRpcTransportError(`malformed answer: no <${name}>`);
    return found;
  }

  function decodeValue(valueNode) {
    const typed = elementChildren(valueNode)[0];
    if (!typed) return valueNode.textContent;  // a bare value is a string
    const text = typed.textContent;
    switch (typed.localName) {
      case "int":
      case "i4":
      case "i8":
        return parseInt(text, 10);
      case "boolean":
        return text.trim() === "1";
      case "double":
        return parseFloat(text);
      case "string":
      case "dateTime.iso8601":
      case "base64":
        return text;
      case "nil":
        return null;
      case "array":
        return elementChildren(child(typed, "data")).map(decodeValue);
      case "struct": {
        const result = {};
        for (const member of elementChildren(typed)) {
          result[child(member, "name").textContent] = decodeValue(child(member, "value"));
        }
        return result;
      }
      default:
        throw new XmlRpcTransportError(`malformed answer: unknown type <${typed.localName}>`);
    }
  }

  function decodeResponse(text) {
    const doc = new DOMParser().parseFromString(text, "text/xml");
    const root = doc.documentElement;
    if (!root || root.localName !== "methodResponse") {
      throw new XmlRpcTransportError("malformed answer: not an XML-RPC response");
    }
    const fault = elementChildren(root).find((n) => n.localName === "fault");
    if (fault) {
      const detail = decodeValue(child(fault, "value"));
      throw new XmlRpcFault(detail.faultCode, detail.faultString);
    }
    return decodeValue(child(child(child(root, "params"), "param"), "value"));
  }

  // Calls `method` at `url`; resolves to its answer. A call not answered within
  // `timeoutMs` is abandoned.
  async function call(url, method, params = [], timeoutMs = 1000) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    let response;
    let text;
    try {
      response = await fetch(url, {
        method: "POST",
        headers: {"Content-Type": "text/xml"},
        body: encodeCall(method, params),
        cache: "no-store",
        signal: abort.signal,
      });
      text = await response.text();
    } catch (error) {
      throw new XmlRpcTransportError(
          abort.signal.aborted ? `no answer within ${timeoutMs} ms` : `unreachable: ${error.message}`);
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) throw new XmlRpcTransportError(`HTTP ${response.status}`);
    return decodeResponse(text);
  }

  return {call, encodeCall, decodeResponse, Double};
})();
