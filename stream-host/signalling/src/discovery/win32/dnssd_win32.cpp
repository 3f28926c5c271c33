// The system's DNS-SD service (dnsapi.dll, Windows 10 1809 and later). The functions are looked up at
// run time, so the program still starts on a system (or a Wine) without them and only the announcement
// is reported as unsupported.

#include <windows.h>

#include <windns.h>

#include <cstring>
#include <vector>

#include "../dnssd_api.hpp"
#include "platform/proc_address.hpp"
#include "platform/text.hpp"

namespace quorblend::host {

namespace dnssd {
// Adds no members to the system's structure; it gives the shared interface a type of its own, and
// pointers are converted with static_cast.
struct Instance : DNS_SERVICE_INSTANCE {};
}  // namespace dnssd

namespace {

// Not in mingw-w64's windns.h.
constexpr DWORD kDnsRequestPendingCode = 9506;
// start_registration returns the system's code unchanged, so callers compare it with the shared
// constant; the build stops if the two differ.
static_assert(kDnsRequestPendingCode == kDnsRequestPending);

using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD,
                                                   DWORD, PCWSTR*, PCWSTR*);
using FreeFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

// The functions count as usable only as a full set, so nothing is announced that could not be
// withdrawn or freed again.
struct DnsApi {
  ConstructFn construct = nullptr;
  FreeFn free = nullptr;
  RegisterFn register_service = nullptr;
  RegisterFn deregister_service = nullptr;
  bool usable() const { return construct && free && register_service && deregister_service; }
};


// The lookup runs once, on first use, and C++ makes other threads wait for it. The module is not
// unloaded, because the pointers stay in use.
const DnsApi& dns_api() {
  static const DnsApi api = [] {
    DnsApi a;
    // From the system folder only: a dnsapi.dll next to the program is never picked up.
    HMODULE module = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return a;
    a.construct = platform::proc_address<ConstructFn>(module, "DnsServiceConstructInstance");
    a.free = platform::proc_address<FreeFn>(module, "DnsServiceFreeInstance");
    a.register_service = platform::proc_address<RegisterFn>(module, "DnsServiceRegister");
    a.deregister_service = platform::proc_address<RegisterFn>(module, "DnsServiceDeRegister");
    return a;
  }();
  return api;
}

// One started call: the request must stay put until the system has answered.
struct Call {
  DNS_SERVICE_REGISTER_REQUEST request{};
  dnssd::Completion completion = nullptr;
  void* context = nullptr;
};

// Runs when the system answers. It hands the instance on without freeing it, then deletes the Call
// that start_registration left to it.
VOID WINAPI call_completed(DWORD status, PVOID query_context, PDNS_SERVICE_INSTANCE instance) {
  auto* call = static_cast<Call*>(query_context);
  call->completion(status, call->context, static_cast<dnssd::Instance*>(instance));
  delete call;
}

}  // namespace

namespace dnssd {

// Returns null when the functions are unavailable as well as when the system fails to build the
// instance.
Instance* construct_instance(const ConstructArgs& args) {
  const DnsApi& api = dns_api();
  if (!api.usable()) return nullptr;
  const platform::WideString name = platform::to_wide_nul(args.instance_name);
  const platform::WideString host = platform::to_wide_nul(args.host_name);
  std::vector<platform::WideString> keys, values;
  for (const auto& [k, v] : args.txt) {
    keys.push_back(platform::to_wide_nul(k));
    values.push_back(platform::to_wide_nul(v));
  }
  // The pointers are taken only once both string vectors are complete, since a growing vector
  // moves its strings and could leave earlier pointers dangling. Index i is the same TXT entry in
  // both.
  std::vector<PCWSTR> key_ptrs, value_ptrs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    key_ptrs.push_back(keys[i].c_str());
    value_ptrs.push_back(values[i].c_str());
  }
  IP4_ADDRESS ip4 = 0;
  IP6_ADDRESS ip6{};
  // The address bytes are copied in the order they are stored. An absent address is passed as null
  // below, not as zeros.
  if (args.ipv4) std::memcpy(&ip4, args.ipv4->data(), 4);
  if (args.ipv6) std::memcpy(&ip6, args.ipv6->data(), 16);
  PDNS_SERVICE_INSTANCE instance =
      api.construct(name.c_str(), host.c_str(), args.ipv4 ? &ip4 : nullptr, args.ipv6 ? &ip6 : nullptr, args.port, 0,
                    0, static_cast<DWORD>(key_ptrs.size()), key_ptrs.empty() ? nullptr : key_ptrs.data(),
                    value_ptrs.empty() ? nullptr : value_ptrs.data());
  return static_cast<Instance*>(instance);
}

void free_instance(Instance* instance) {
  if (instance && dns_api().free) dns_api().free(instance);
}

std::optional<std::string> instance_name(const Instance* instance) {
  if (instance == nullptr || instance->pszInstanceName == nullptr) return std::nullopt;
  auto text = platform::from_wide_nul(instance->pszInstanceName);
  if (!text) return std::nullopt;
  return *text;
}

// Without the functions it returns an error at once and the completion does not run. Otherwise the
// request lives on the heap, because the system uses it after this function has returned.
std::uint32_t start_registration(bool register_service, Instance* instance, Completion completion, void* context) {
  const DnsApi& api = dns_api();
  if (!api.usable()) return ERROR_CALL_NOT_IMPLEMENTED;
  auto* call = new Call;
  call->completion = completion;
  call->context = context;
  call->request.Version = 1;  // DNS_QUERY_REQUEST_VERSION1
  call->request.InterfaceIndex = 0;  // every interface
  call->request.pServiceInstance = instance;
  call->request.pRegisterCompletionCallback = call_completed;
  // The request carries a pointer to the Call that contains it, which is how call_completed finds
  // the completion and its context.
  call->request.pQueryContext = call;
  call->request.hCredentials = nullptr;
  call->request.unicastEnabled = FALSE;
  // No cancel handle is passed, so a started call can only run to its answer.
  const DWORD rc = register_service ? api.register_service(&call->request, nullptr)
                                    : api.deregister_service(&call->request, nullptr);
  // Any other code means no callback will follow, so the Call is deleted here. When pending, it
  // belongs to the callback, which may already have run and deleted it on another thread, so it
  // must not be touched after this point.
  if (rc != kDnsRequestPendingCode) delete call;
  return rc;
}

}  // namespace dnssd
}  // namespace quorblend::host
