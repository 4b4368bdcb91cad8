/*
 * Plays a UPnP gateway over a local HTTP server. The constructor publishes the device description
 * and routes the control URL to control(), which parses each SOAP request, records it and answers
 * from the mapping table and the configured failures. Requests and test code share the records,
 * mappings and settings under one mutex, so a setting changed by a test applies from the next
 * request that takes the lock. Readers get copies.
 */
#include "support/fake_igd.h"

namespace kestrune::testing {

namespace {

// Used in both the description and the reply namespace, so the service a client discovers is the
// one that answers it.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string root_description() {
  return std::string(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Kestrune test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>)") +
         kService + R"(</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";
}

// The inner text goes in unescaped, so callers pass ready XML. With action DeletePortMapping and
// no inner text the body holds an empty DeletePortMappingResponse element.
HttpReply soap_ok(const std::string& action, const std::string& inner = "") {
  HttpReply reply;
  reply.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
  reply.body = std::string(R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)") +
               action + "Response xmlns:u=\"" + kService + "\">" + inner + "</u:" + action +
               "Response></s:Body></s:Envelope>\r\n";
  return reply;
}

// SOAP over HTTP sends faults with status 500, so the UPnP error code travels in the errorCode
// element and not in the status.
HttpReply soap_fault(int code, const std::string& description) {
  HttpReply reply;
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
  reply.body =
      R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
      std::to_string(code) + "</errorCode><errorDescription>" + description +
      "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
  return reply;
}

}  // namespace

FakeIgd::FakeIgd() {
  server_.serve_bytes("/rootDesc.xml", root_description(), {.content_type = "text/xml"});
  server_.handle("/ctl/IPConn", [this](const HttpRequestRecord& r) { return control(r); });
}

HttpReply FakeIgd::control(const HttpRequestRecord& request) {
  // The header value is usually quoted: cutting after the hash leaves AddPortMapping with a
  // trailing quote, which the loop below strips. Without a header or a hash the action is empty
  // and ends in fault 401.
  const std::string soap_action = request.header("SOAPAction").value_or("");
  const auto hash = soap_action.find('#');
  std::string action = hash == std::string::npos ? "" : soap_action.substr(hash + 1);
  while (!action.empty() && (action.back() == '"' || action.back() == ' ')) action.pop_back();

  IgdCall call{action, {}};
  // The SOAP arguments: <NewName>value</NewName>, in any order.
  const std::string& body = request.body;
  // Closing tags start with a slash, so the search meets opening tags only. The name is everything
  // up to the next angle bracket; a self-closed tag or one with attributes therefore finds no
  // matching closing tag and is skipped.
  for (std::size_t at = body.find("<New"); at != std::string::npos;
       at = body.find("<New", at + 1)) {
    const auto name_end = body.find('>', at);
    if (name_end == std::string::npos) break;
    const std::string name = body.substr(at + 1, name_end - at - 1);
    const std::string close = "</" + name + ">";
    const auto value_end = body.find(close, name_end);
    if (value_end == std::string::npos) continue;
    call.args[name] = body.substr(name_end + 1, value_end - name_end - 1);
  }
  // Held until the reply is built, so checking a mapping and changing it are one step for
  // concurrent requests.
  std::lock_guard lock(mutex_);
  // Recorded before any decision, so refused and unknown actions show up in calls() too. This is a
  // copy: the lookups below add empty entries for missing arguments to the local call only.
  calls_.push_back(call);
  const std::string key = call.args["NewExternalPort"] + "/" + call.args["NewProtocol"];
  if (action == "AddPortMapping") {
    // Tested before the lease rule, so a refused protocol gets its own code whatever lease it asks
    // for.
    if (auto it = refused_.find(call.args["NewProtocol"]); it != refused_.end()) {
      return soap_fault(it->second, "ConflictInMappingEntry");
    }
    // The comparison is on text: a lease of 3600 fails, and so does a missing one, which reads as
    // empty.
    if (only_permanent_ && call.args["NewLeaseDuration"] != "0") {
      return soap_fault(725, "OnlyPermanentLeasesSupported");
    }
    // Adding the same port and protocol again overwrites the lease without a conflict. Leases
    // don't run down; a mapping stays until it is deleted.
    mappings_[key] = call.args["NewLeaseDuration"];
    return soap_ok(action);
  }
  if (action == "DeletePortMapping") {
    // Deleting the same mapping twice succeeds once and then answers 714.
    if (mappings_.erase(key) == 0) return soap_fault(714, "NoSuchEntryInArray");
    return soap_ok(action);
  }
  if (action == "GetSpecificPortMappingEntry") {
    auto it = mappings_.find(key);
    if (it == mappings_.end()) return soap_fault(714, "NoSuchEntryInArray");
    // The table keeps only the lease per mapping, so the external port asked for is returned as
    // the internal one.
    return soap_ok(action, "<NewInternalPort>" + call.args["NewExternalPort"] +
                               "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient>"
                               "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Kestrune"
                               "</NewPortMappingDescription><NewLeaseDuration>" +
                               it->second + "</NewLeaseDuration>");
  }
  if (action == "GetExternalIPAddress") {
    if (!external_ip_) return soap_fault(501, "ActionFailed");
    return soap_ok(action, "<NewExternalIPAddress>" + *external_ip_ + "</NewExternalIPAddress>");
  }
  return soap_fault(401, "Invalid Action");
}

void FakeIgd::refuse_protocol(std::string protocol, int code) {
  std::lock_guard lock(mutex_);
  // A second call for the same protocol replaces the code. Mappings already present stay.
  refused_[std::move(protocol)] = code;
}

void FakeIgd::only_permanent_leases(bool on) {
  std::lock_guard lock(mutex_);
  only_permanent_ = on;
}

void FakeIgd::set_external_ip(std::optional<std::string> ip) {
  std::lock_guard lock(mutex_);
  external_ip_ = std::move(ip);
}

void FakeIgd::vanish() {
  // Both URLs go, so a client that has already learnt the control URL loses the gateway as well.
  // The recorded calls and mappings remain readable.
  server_.remove("/rootDesc.xml");
  server_.remove("/ctl/IPConn");
}

std::vector<IgdCall> FakeIgd::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<IgdCall> FakeIgd::calls(const std::string& action) const {
  std::vector<IgdCall> out;
  // Loops over the snapshot from calls(), which takes the lock itself; locking here too would
  // deadlock, as the mutex is not recursive.
  for (auto& c : calls()) {
    if (c.action == action) out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> FakeIgd::mappings() const {
  std::lock_guard lock(mutex_);
  return mappings_;
}

}  // namespace kestrune::testing
