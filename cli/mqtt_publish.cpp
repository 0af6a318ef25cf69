// watch --mqtt through libmosquitto. The event goes to the spool first and
// counts as taken once it is synced there; a thread of its own keeps the
// connection (reconnecting with a growing wait), sends what the spool holds
// in order and takes an event off the spool when the broker has
// acknowledged it (QoS 1 PUBACK). Each connection is a new client object, so
// nothing of the last one's unfinished sends is replayed behind the spool's
// back: after a reconnection the spool's unacknowledged events are sent
// again from the first, which is the only way an event comes twice.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cli/errors.h"
#include "cli/mqtt_config.h"
#include "cli/mqtt_spool.h"
#include "cli/mqtt_watch.h"

namespace velkar::cli {

void add_mqtt_options(CLI::App& watch, MqttOptions& o) {
  auto* url = watch
                  .add_option("--mqtt", o.url,
                              "also publish each event to an MQTT broker: "
                              "mqtt://HOST[:PORT]/PREFIX or mqtts://... (needs --spool)")
                  ->type_name("URL");
  watch.add_option("--mqtt-ca", o.ca, "mqtts: the CA certificates the broker's must chain to")
      ->needs(url)
      ->type_name("FILE");
  auto* cert = watch.add_option("--mqtt-cert", o.cert, "mqtts: this client's certificate")
                   ->needs(url)
                   ->type_name("FILE");
  auto* key = watch.add_option("--mqtt-key", o.key, "mqtts: the key of --mqtt-cert")
                  ->needs(cert)
                  ->type_name("FILE");
  cert->needs(key);
  watch
      .add_option("--mqtt-credentials", o.credentials,
                  "user name and password for the broker (username=, password= lines; "
                  "owner-only file); else VELKAR_MQTT_USERNAME and VELKAR_MQTT_PASSWORD")
      ->needs(url)
      ->type_name("FILE");
  watch.add_option("--mqtt-id", o.id, "this host's name in the topics (default: the host name)")
      ->needs(url);
  watch
      .add_option("--mqtt-reader", o.reader,
                  "the reader's name in the topics (default: from the device)")
      ->needs(url);
  auto* spool = watch
                    .add_option("--spool", o.spool,
                                "with --mqtt: the folder that keeps events until the broker has "
                                "them")
                    ->type_name("DIR");
  url->needs(spool);
  spool->needs(url);
  watch
      .add_option("--spool-max", o.spool_max,
                  "events the spool holds at most; later ones are dropped and counted "
                  "(default 100000)")
      ->check(CLI::Range(1, 10000000))
      ->needs(url)
      ->type_name("N");
}

namespace {

std::once_flag library_started;

// Unacknowledged events on the wire at a time: enough to keep a loopback
// broker busy, few enough that a reconnection resends little.
constexpr std::size_t kWindow = 64;
constexpr int kKeepAlive = 30;  // seconds
constexpr std::chrono::milliseconds kAckSync{500};
// At the end, how long unacknowledged sends and the offline status may
// take before the connection is closed anyway (the spool keeps the rest).
constexpr std::chrono::seconds kFarewell{2};

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

class MqttPublisher : public EventPublisher {
 public:
  MqttPublisher(const MqttOptions& o, const std::string& device)
      : url_(parse_broker_url(o.url)),
        credentials_(load_credentials(o.credentials)),
        options_(o),
        host_(topic_level(o.id.empty() ? host_name() : o.id, "--mqtt-id")),
        reader_(o.reader.empty() ? reader_name(device) : topic_level(o.reader, "--mqtt-reader")),
        device_(device),
        spool_(o.spool, o.spool_max) {
    if (!url_.tls && (!o.ca.empty() || !o.cert.empty()))
      throw UsageError("--mqtt-ca and --mqtt-cert are for an mqtts:// broker");
    const std::string base = (url_.prefix.empty() ? "" : url_.prefix + "/") + host_ + "/" + reader_;
    events_topic_ = base + "/events";
    status_topic_ = base + "/status";
    client_id_ = "velkar-" + host_ + "-" + reader_;
    if (client_id_.size() > 23 * 4) client_id_.resize(23 * 4);
    if (spool_.cut_bytes()) {
      std::cerr << "velkar: mqtt: the spool's last " << spool_.cut_bytes()
                << " bytes were an event cut short by a crash; dropped\n";
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw Failure(std::string("mqtt: pipe: ") + std::strerror(errno));
    std::call_once(library_started, [] { mosquitto_lib_init(); });
    thread_ = std::thread([this] { run(); });
  }

  ~MqttPublisher() override {
    stop_ = true;
    wake();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void publish(const Json& event) override {
    const auto seq = spool_.append([&](std::uint64_t n) {
      Json j = event;
      j["host"] = host_;
      j["reader"] = reader_;
      j["device"] = device_;
      j["seq"] = n;
      return json_text(j);
    });
    if (!seq && !said_full_) {
      std::cerr << "velkar: mqtt: the spool holds " << options_.spool_max
                << " events; events are dropped and counted until the broker takes some\n";
    }
    said_full_ = !seq;
    wake();
  }

 private:
  void wake() {
    const char c = 0;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1);
  }

  void drain_wake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  // Waits `how_long`, or less when told to stop.
  void wait(std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!stop_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{wake_[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      drain_wake();
    }
  }

  void say_down(const std::string& why) {
    if (!said_down_) std::cerr << "velkar: mqtt: " << why << "; events wait in the spool\n";
    said_down_ = true;
  }

  bool start_connection() {
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (!mosq_) {
      say_down("cannot make a client: " + std::string(std::strerror(errno)));
      return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // The window below bounds what is in flight; the client is not to hold
    // a queue of its own behind it.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    static const char offline[] = "offline";
    mosquitto_will_set(mosq_, status_topic_.c_str(), sizeof offline - 1, offline, 1, true);
    if (credentials_.given) {
      mosquitto_username_pw_set(
          mosq_, credentials_.username.c_str(),
          credentials_.password.empty() ? nullptr : credentials_.password.c_str());
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (url_.tls) {
      // The broker's certificate is checked against the CA and its name
      // against the host in the URL (libmosquitto's default, never turned
      // off here).
      if (options_.ca.empty()) {
        rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      } else {
        rc = mosquitto_tls_set(mosq_, options_.ca.c_str(), nullptr,
                               options_.cert.empty() ? nullptr : options_.cert.c_str(),
                               options_.key.empty() ? nullptr : options_.key.c_str(), nullptr);
      }
      if (rc == MOSQ_ERR_SUCCESS && options_.ca.empty() && !options_.cert.empty()) {
        rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", options_.cert.c_str(),
                               options_.key.c_str(), nullptr);
      }
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int code) {
      static_cast<MqttPublisher*>(self)->on_connect(code);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      static_cast<MqttPublisher*>(self)->on_publish(mid);
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
      static_cast<MqttPublisher*>(self)->connected_ = false;
    });
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_connect_async(mosq_, url_.host.c_str(), url_.port, kKeepAlive);
    if (rc != MOSQ_ERR_SUCCESS) {
      say_down("cannot reach " + url_.host + ":" + std::to_string(url_.port) + ": " +
               (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
      end_connection();
      return false;
    }
    return true;
  }

  void end_connection() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
    in_flight_.clear();
    report_mid_ = -1;
  }

  void on_connect(int code) {
    if (code != 0) {
      say_down("the broker refused the connection: " + std::string(mosquitto_connack_string(code)));
      refused_ = true;
      return;
    }
    connected_ = true;
    accepted_ = true;
    if (said_down_)
      std::cerr << "velkar: mqtt: connected to " << url_.host << ":" << url_.port << '\n';
    said_down_ = false;
    // Whatever the last connection sent and was not acknowledged goes
    // again, from the first, so the broker sees the events in order.
    sent_through_ = spool_.acked();
    static const char online[] = "online";
    mosquitto_publish(mosq_, nullptr, status_topic_.c_str(), sizeof online - 1, online, 1, true);
    const Spool::Dropped d = spool_.dropped();
    if (d.count) {
      const std::string text = json_text(Json{{"event", "events_dropped"},
                                              {"count", d.count},
                                              {"first_seq", d.first},
                                              {"last_seq", d.last},
                                              {"host", host_},
                                              {"reader", reader_},
                                              {"device", device_}});
      if (mosquitto_publish(mosq_, &report_mid_, events_topic_.c_str(),
                            static_cast<int>(text.size()), text.data(), 1,
                            false) == MOSQ_ERR_SUCCESS) {
        reported_ = d;
      } else {
        report_mid_ = -1;
      }
    }
  }

  void on_publish(int mid) {
    if (mid == report_mid_) {
      spool_.clear_dropped(reported_);
      report_mid_ = -1;
      return;
    }
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return;  // the status
    spool_.acknowledge(it->second);
    in_flight_.erase(it);
  }

  int send_pending() {
    if (in_flight_.size() >= kWindow) return MOSQ_ERR_SUCCESS;
    for (const Spool::Record& r :
         spool_.pending_after(sent_through_, kWindow - in_flight_.size())) {
      int mid = 0;
      const int rc =
          mosquitto_publish(mosq_, &mid, events_topic_.c_str(), static_cast<int>(r.payload.size()),
                            r.payload.data(), 1, false);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      in_flight_[mid] = r.seq;
      sent_through_ = r.seq;
    }
    return MOSQ_ERR_SUCCESS;
  }

  // One round of the connection: wait for the socket or a new event, read,
  // write, keep alive, send. False when the connection is lost.
  bool step(int timeout_ms) {
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return false;
    pollfd p[2] = {
        {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
        {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) < 0 && errno != EINTR) return false;
    drain_wake();
    int rc = MOSQ_ERR_SUCCESS;
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc == MOSQ_ERR_SUCCESS && connected_ && !stop_) rc = send_pending();
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && !refused_) {
      say_down("lost the broker at " + url_.host + ":" + std::to_string(url_.port) + ": " +
               (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
    }
    return rc == MOSQ_ERR_SUCCESS && !refused_;
  }

  void run() {
    // A write to a socket the broker closed must fail, not end the tool.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    Backoff backoff;
    auto last_sync = std::chrono::steady_clock::now();
    while (!stop_) {
      if (!mosq_) {
        refused_ = false;
        accepted_ = false;
        if (!start_connection()) {
          wait(backoff.next());
          continue;
        }
      }
      if (!step(100)) {
        end_connection();
        sync_acks();
        wait(backoff.next());
        continue;
      }
      if (accepted_) backoff.reset();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_sync >= kAckSync || (in_flight_.empty() && spool_.size() == 0)) {
        sync_acks();
        last_sync = now;
      }
    }
    farewell();
    sync_acks();
  }

  // A clean end says "offline" itself (the broker sends the will only for
  // a connection that breaks) and lets what is in flight be acknowledged.
  void farewell() {
    if (!mosq_) return;
    if (connected_) {
      static const char offline[] = "offline";
      int mid = 0;
      mosquitto_publish(mosq_, &mid, status_topic_.c_str(), sizeof offline - 1, offline, 1, true);
      in_flight_[mid] = 0;
      const auto until = std::chrono::steady_clock::now() + kFarewell;
      while (connected_ && in_flight_.count(mid) && std::chrono::steady_clock::now() < until) {
        if (!step(50)) break;
      }
      if (connected_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
      }
    }
    end_connection();
  }

  void sync_acks() {
    try {
      spool_.sync_acks();
    } catch (const Failure& f) {
      std::cerr << "velkar: mqtt: " << f.what() << '\n';
    }
  }

  BrokerUrl url_;
  Credentials credentials_;
  MqttOptions options_;
  std::string host_, reader_, device_, events_topic_, status_topic_, client_id_;
  Spool spool_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool said_full_ = false;  // the watch thread's

  // The network thread's alone.
  mosquitto* mosq_ = nullptr;
  bool connected_ = false, accepted_ = false, refused_ = false, said_down_ = false;
  std::uint64_t sent_through_ = 0;
  std::map<int, std::uint64_t> in_flight_;  // message id to sequence number (0: the status)
  int report_mid_ = -1;
  Spool::Dropped reported_;
};

}  // namespace

std::unique_ptr<EventPublisher> start_publisher(const MqttOptions& options,
                                                const std::string& device) {
  if (options.url.empty()) return nullptr;
  return std::make_unique<MqttPublisher>(options, device);
}

}  // namespace velkar::cli
