#include "stream_host/signalling/mdns.hpp"

#include <condition_variable>
#include <mutex>

#include "dnssd_api.hpp"

namespace quorblend::host {
namespace {

// One call's state, shared by the waiting caller and the system's completion. The system holds its own
// reference (a heap copy of the shared pointer, handed over as the call's context) until the completion
// has run; a call refused at once never gets one.
struct RequestContext {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  bool register_service = true;
  std::uint32_t status = 0;
  dnssd::Instance* completed = nullptr;
  dnssd::Instance* free_after = nullptr;  // the request's instance when the caller asked to free it
};

void late_withdrawal_done(std::uint32_t, void* context, dnssd::Instance* completed) {
  if (completed) dnssd::free_instance(completed);
  dnssd::free_instance(static_cast<dnssd::Instance*>(context));
}

void mdns_completion(std::uint32_t status, void* context, dnssd::Instance* completed) {
  auto* held = static_cast<std::shared_ptr<RequestContext>*>(context);
  std::shared_ptr<RequestContext> ctx = std::move(*held);
  delete held;
  dnssd::Instance* free_after = nullptr;
  dnssd::Instance* late = nullptr;
  {
    std::lock_guard lock(ctx->mutex);
    free_after = std::exchange(ctx->free_after, nullptr);
    if (ctx->abandoned) {
      late = completed;
    } else {
      ctx->status = status;
      ctx->completed = completed;
      ctx->done = true;
    }
  }
  ctx->answered.notify_all();
  if (late) {
    // Nobody waits for this answer any more. A registration that succeeded now would stay announced
    // with no handle left to withdraw it (and the next start would be renamed): withdraw it at once.
    if (ctx->register_service && status == 0) {
      if (dnssd::start_registration(false, late, late_withdrawal_done, late) != kDnsRequestPending) {
        dnssd::free_instance(late);
      }
    } else {
      dnssd::free_instance(late);
    }
  }
  if (free_after) dnssd::free_instance(free_after);
}

}  // namespace

void DnsSdInstanceFree::operator()(dnssd::Instance* instance) const {
  if (instance) dnssd::free_instance(instance);
}

std::string mdns_error_text(const MdnsError& error) {
  switch (error.kind) {
    case MdnsError::Kind::Unsupported: return "host.mdns.error.unsupported";
    case MdnsError::Kind::Rejected: return "host.mdns.error.rejected (" + std::to_string(error.code) + ")";
    case MdnsError::Kind::NoAnswer: break;
  }
  return "host.mdns.error.noAnswer";
}

std::expected<DnsSdInstancePtr, MdnsError> register_mdns_service(dnssd::Instance* instance, bool free_when_done,
                                                                 bool register_service,
                                                                 std::chrono::milliseconds wait) {
  auto ctx = std::make_shared<RequestContext>();
  ctx->register_service = register_service;
  ctx->free_after = free_when_done ? instance : nullptr;
  auto* for_system = new std::shared_ptr<RequestContext>(ctx);
  const std::uint32_t rc = dnssd::start_registration(register_service, instance, mdns_completion, for_system);
  if (rc != kDnsRequestPending) {
    delete for_system;
    if (free_when_done) dnssd::free_instance(instance);
    return std::unexpected(MdnsError{MdnsError::Kind::Rejected, rc});
  }
  std::unique_lock lock(ctx->mutex);
  if (!ctx->answered.wait_for(lock, wait, [&] { return ctx->done; })) {
    ctx->abandoned = true;
    return std::unexpected(MdnsError{MdnsError::Kind::NoAnswer, 0});
  }
  DnsSdInstancePtr completed(std::exchange(ctx->completed, nullptr));
  if (ctx->status != 0) return std::unexpected(MdnsError{MdnsError::Kind::Rejected, ctx->status});
  return completed;
}

std::string registered_instance_name(const std::optional<std::string>& completed_name, std::string_view requested) {
  if (!completed_name) return std::string(requested);
  const std::string& name = *completed_name;
  const std::size_t suffix = kNvstreamServiceType.size();
  if (name.size() > suffix && name.ends_with(kNvstreamServiceType) && name[name.size() - suffix - 1] == '.') {
    return name.substr(0, name.size() - suffix - 1);
  }
  return name;
}

std::expected<MdnsRegistration, MdnsError> announce_mdns(MdnsRegistration request) {
  dnssd::ConstructArgs args;
  args.instance_name = request.name + "." + std::string(kNvstreamServiceType);
  args.host_name = request.host;
  if (request.has_addresses) {
    args.ipv4 = request.ipv4;
    args.ipv6 = request.ipv6;
  }
  args.port = request.port;
  args.txt = request.txt;
  dnssd::Instance* instance = dnssd::construct_instance(args);
  if (instance == nullptr) return std::unexpected(MdnsError{MdnsError::Kind::Unsupported, 0});
  auto completed = register_mdns_service(instance, true, true);
  if (!completed) return std::unexpected(completed.error());
  const std::optional<std::string> completed_name =
      *completed ? dnssd::instance_name(completed->get()) : std::nullopt;
  request.registered_name = registered_instance_name(completed_name, request.name);
  request.instance = std::move(*completed);
  return request;
}

std::expected<void, MdnsError> withdraw_mdns(MdnsRegistration& registration) {
  DnsSdInstancePtr instance = std::move(registration.instance);
  if (!instance) return {};
  // The instance goes with the call: freed once the system has answered, or by a late answer, never
  // while the system may still be working on it.
  auto completed = register_mdns_service(instance.release(), true, false);
  if (!completed) return std::unexpected(completed.error());
  return {};
}

MdnsRegistration& MdnsRegistration::operator=(MdnsRegistration&& other) noexcept {
  if (this != &other) {
    if (instance) (void)withdraw_mdns(*this);
    name = std::move(other.name);
    host = std::move(other.host);
    txt = std::move(other.txt);
    uid = std::move(other.uid);
    port = other.port;
    has_addresses = other.has_addresses;
    ipv4 = other.ipv4;
    ipv6 = other.ipv6;
    registered_name = std::move(other.registered_name);
    instance = std::move(other.instance);
  }
  return *this;
}

MdnsRegistration::~MdnsRegistration() {
  if (instance) (void)withdraw_mdns(*this);
}

}  // namespace quorblend::host
