// Runs the simulated world for the demo: the cloud device service on port 80 of a loopback
// address, with a demo account and its cameras and recorder, and a VMS on port 20001 of the same
// address with the same account and a device tree of two domains. The kit's rendezvous server runs
// as a process of its own (the program beside this one), and the cameras and the recorder are kit
// camera instances signed in to it, streaming the bundled clip. It prints one line
//   ORVANTA_SIM address=A rendezvous=R user=U password=P
// (R the rendezvous server's canonical address text, or "none") when it serves, and runs until it
// is told to end (SIGINT or SIGTERM).
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/CloudSim.h"
#include "sim/RendezvousProcess.h"
#include "sim/RtspSim.h"
#include "sim/VmsSim.h"
#include "sim/p2pcamera/P2PCameraKit.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {

constexpr orv::LogOwner kLogOwner = orv::LogOwner::Sim;

// Every device is a kit camera instance of this process, and the kit keeps at most 64.
constexpr int kMaxDevices = 64;

// A fresh secret per run: the world has no built-in passwords.
std::string RandomText(size_t n) {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream r("/dev/urandom", std::ios::binary);
  std::string s;
  while (s.size() < n) {
    unsigned char c = 0;
    if (!r.read(reinterpret_cast<char*>(&c), 1)) break;
    if (c < 224) s.push_back(kAlphabet[c % 56]);  // 224 = 4 x 56: every character equally likely
  }
  return s;
}

orvsim::VmsDomain VmsDomainOf(const std::string& name, const std::string& master, const std::string& masterName,
                              const std::vector<std::pair<std::string, std::string>>& cameras) {
  orvsim::VmsDomain d;
  d.name = name;
  orvsim::VmsTable base{"DevBaseInfo", {{{"DevId", master}, {"DevName", masterName}, {"Type", "200"}}}};
  orvsim::VmsTable rel{"DevRelation", {}};
  orvsim::VmsTable reg{"CameraRegisteredInfo", {}};
  for (const auto& c : cameras) {
    base.rows.push_back({{"DevId", c.first}, {"DevName", c.second}, {"Type", "1"}});
    rel.rows.push_back({{"MasterDevId", master}, {"SlaveDevId", c.first}});
    reg.rows.push_back({{"DevId", c.first}, {"bDoubleStream", "1"}, {"bWithPTZ", c.first == "V-101" ? "1" : "0"}});
  }
  d.tables = {base,
              {"MasterBaseInfo", {{{"DevId", master}, {"DevGroupID", "G-" + name}, {"Status", "1"}}}},
              {"DevGroupInfo", {{{"DevGroupID", "G-" + name}, {"DevGroupName", name + " site"}}}},
              rel,
              reg};
  return d;
}

void VmsSetUp(orvsim::VmsSim& vms, const orvsim::VmsUser& user) {
  vms.AddUser(user);
  vms.SetDomains({VmsDomainOf("North", "V-100", "North recorder", {{"V-101", "Lobby"}, {"V-102", "Car park"}}),
                  VmsDomainOf("South", "V-200", "South recorder", {{"V-201", "Loading bay"}})});
}

void Usage() {
  std::printf(  // lint: console
      "usage: orvanta-sim [--address 127.x.y.z] [--user NAME] [--password TEXT] [--clip FILE.h264]\n"
      "                   [--cameras N] [--recorders M]\n"
      "Runs the demo's simulated world until Ctrl-C or SIGTERM: a cloud service on port 80 and a VMS on\n"
      "port 20001 of one loopback address, the kit's rendezvous server, cameras and four-channel\n"
      "recorders streaming a clip; its line ORVANTA_SIM address=A rendezvous=R user=U password=P tells all.\n"
      "  --address 127.x.y.z  the loopback address it serves on (default: 127.77.0.1, or the next free\n"
      "                       127.77.0.N up to .40)\n"
      "  --user NAME          the account's name, the same on the cloud service and the VMS (default: demo)\n"
      "  --password TEXT      the account's password (default: a new one each run, told in its line)\n"
      "  --clip FILE.h264     the H.264 Annex B clip the cameras stream (default: %s)\n"
      "  --cameras N          cameras in the world (default: 2)\n"
      "  --recorders M        four-channel recorders in the world (default: 1); N + M at most %d\n"
      "  -h, --help           this text\n",
      ORV_SIM_CLIP, kMaxDevices);
}

// Whether the comma-separated list names the device.
bool Named(const char* list, const std::string& id) {
  std::string text = list ? list : "";
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, id) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A count option's value: digits only, at most `most`; -1 when it is not one.
int CountArg(const std::string& text, int most) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int n = std::atoi(text.c_str());
  return n <= most ? n : -1;
}

// The programs this one runs sit beside it.
std::string BesideThisProgram(const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, user = "demo", password, clipPath = ORV_SIM_CLIP;
  int cameras = 2, recorders = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) address = argv[++i];
    else if (a == "--user" && i + 1 < argc) user = argv[++i];
    else if (a == "--password" && i + 1 < argc) password = argv[++i];
    else if (a == "--clip" && i + 1 < argc) clipPath = argv[++i];
    else if (a == "--cameras" && i + 1 < argc && (cameras = CountArg(argv[++i], kMaxDevices)) >= 0) continue;
    else if (a == "--recorders" && i + 1 < argc && (recorders = CountArg(argv[++i], kMaxDevices)) >= 0) continue;
    else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (cameras + recorders > kMaxDevices) {
    std::fprintf(stderr, "orvanta-sim: at most %d devices (cameras and recorders together)\n", kMaxDevices);  // lint: console
    return 2;
  }
  if (!address.empty() && address.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "orvanta-sim: only loopback addresses (127.0.0.0/8) are served\n");  // lint: console
    return 2;
  }
  if (password.empty()) password = RandomText(12);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the simulator's threads inherit this

  std::unique_ptr<orvsim::CloudSim> cloud;
  std::string key = orv::GetSetting("SCRAMBLER_KEY");
  int bindError = 0;
  for (int n = 1; n <= 40 && !cloud; ++n) {
    std::string a = address.empty() ? "127.77.0." + std::to_string(n) : address;
    auto c = std::make_unique<orvsim::CloudSim>(a, 80, key);
    errno = 0;
    if (c->Start()) cloud = std::move(c);
    else bindError = errno;
    if (!address.empty()) break;
  }
  if (!cloud) {
    std::string reason = bindError ? std::strerror(bindError) : "it could not be set up";
    if (bindError == EACCES || bindError == EPERM) reason += " (port 80 needs root or CAP_NET_BIND_SERVICE)";
    else if (bindError == EADDRINUSE) reason += " (another server holds it; scripts/demo runs the world in a private network namespace)";
    orv::LogError(kLogOwner, "orvanta-sim: the cloud service cannot listen on port 80 of %s: %s",
                  address.empty() ? "127.77.0.1 to 127.77.0.40" : address.c_str(), reason.c_str());
    return 1;
  }

  // Cameras 200000101 on (the first two with the demo's names), recorders 200000200 on, each with
  // four channels.
  struct Dev {
    std::string id, name;
    int type;
    int channels;
  };
  std::vector<Dev> devs;
  static const char* const kCameraNames[] = {"Front door", "Garden"};
  for (int i = 0; i < cameras; ++i)
    devs.push_back({std::to_string(200000101 + i), i < 2 ? kCameraNames[i] : "Camera " + std::to_string(i + 1), 1, 1});
  for (int i = 0; i < recorders; ++i)
    devs.push_back({std::to_string(200000200 + i), i ? "Recorder " + std::to_string(i + 1) : "Recorder", 200, 4});
  orvsim::CloudAccount account;
  account.user = user;
  account.password = password;
  std::vector<orvsim::CloudDevice> made;
  for (size_t i = 0; i < devs.size(); ++i) {
    const Dev& d = devs[i];
    orvsim::CloudDevice dev;
    dev.id = d.id;
    dev.sn = "SN" + d.id;
    dev.name = d.name;
    dev.type = d.type;
    dev.channelCount = d.channels;
    dev.channelState = std::string(static_cast<size_t>(d.channels), '1');
    dev.password = RandomText(10);
    dev.lanIp = "127.77.1." + std::to_string(i + 1);
    cloud->AddDevice(dev);
    made.push_back(dev);
    account.devices.push_back(d.id);
  }
  cloud->AddAccount(account);

  // The kit: the rendezvous server admits each device under its camera name with a fresh kit
  // password, and every client instance of the kit account the SDK signs in with.
  std::vector<std::string> kitPasswords;
  std::string users;
  for (const auto& dev : made) {
    kitPasswords.push_back(RandomText(12));
    users += "_CMR_" + dev.id + " " + kitPasswords.back() + " 272\n";
  }
  users += "CLIENTS " + orv::GetSetting("P2P_USER") + " " + orv::GetSetting("P2P_PASSWORD");
  orvsim::RendezvousProcess rendezvous;
  std::vector<std::unique_ptr<orvsim::P2PCameraKit>> kits;
  auto clip = orvsim::LoadAnnexB(clipPath);
  if (clip.empty())
    orv::LogError(kLogOwner, "orvanta-sim: the clip %s has no pictures: the cameras are not started\n", clipPath.c_str());
  else if (!rendezvous.Start(BesideThisProgram("orvanta-rendezvous-sim"), cloud->Address(), users))
    orv::LogError(kLogOwner, "orvanta-sim: the rendezvous server did not start: the cameras are not started\n");
  if (!rendezvous.Address().empty()) {
    cloud->SetListServers(rendezvous.Address(), "");
    // All sign in together: a world of many devices is up in about the time of one.
    std::vector<std::unique_ptr<orvsim::P2PCameraKit>> starting(made.size());
    for (size_t i = 0; i < made.size(); ++i) {
      auto kit = std::make_unique<orvsim::P2PCameraKit>();
      kit->Core().SetAccount(made[i].user, made[i].password);
      // For tests of what a user is told: the cameras this setting names refuse every sign-in.
      if (Named(std::getenv("ORVANTA_SIM_REFUSE"), made[i].id)) kit->Core().SetAuthMode(orvsim::P2PCameraCore::AuthMode::kRefuse);
      kit->Core().SetClip(clip, 25);
      kit->SetFramePeriodMs(1000 / kit->Core().Fps());
      if (kit->Start(made[i].id, kitPasswords[i], rendezvous.Address())) starting[i] = std::move(kit);
    }
    for (size_t i = 0; i < made.size(); ++i) {
      if (starting[i] && starting[i]->WaitLogin())
        kits.push_back(std::move(starting[i]));
      else
        orv::LogWarn(kLogOwner, "orvanta-sim: the kit camera %s did not sign in to the rendezvous server\n", made[i].id.c_str());
    }
  }

  // The VMS: the same account, a recorder with two cameras in one domain and one in another.
  orvsim::VmsSim vms(cloud->Address(), 20001);
  orvsim::VmsUser vmsUser;
  vmsUser.name = user;
  vmsUser.password = password;
  vmsUser.userId = "demo-0001";
  VmsSetUp(vms, vmsUser);
  bool vmsUp = vms.Start();

  std::string listed;
  for (size_t i = 0; i < devs.size(); ++i) {
    listed += (i ? ", " : "") + std::string(devs[i].type == 200 ? "recorder " : "camera ") + devs[i].id + " (" +
              devs[i].name + (devs[i].type == 200 ? ", 4 channels)" : ")");
    if (i == 7 && devs.size() > 9) {
      listed += " and " + std::to_string(devs.size() - 8) + " more";
      break;
    }
  }
  orv::LogInfo(kLogOwner, "orvanta-sim: cloud service at %s:80 with the account %s: %s\n", cloud->Address().c_str(), user.c_str(),
               listed.empty() ? "no devices" : listed.c_str());
  if (!rendezvous.Address().empty())
    orv::LogInfo(kLogOwner, "orvanta-sim: rendezvous server of the peer-to-peer kit at %s (process %d); %zu of %zu devices "
                "stream %s over it\n",
                rendezvous.Address().c_str(), static_cast<int>(rendezvous.Pid()), kits.size(), made.size(),
                clipPath.c_str());
  if (vmsUp)
    orv::LogInfo(kLogOwner, "orvanta-sim: VMS at %s:20001 with the same account: domains North (recorder with V-101 Lobby, "
                "V-102 Car park) and South (recorder with V-201 Loading bay)\n", cloud->Address().c_str());
  else
    orv::LogWarn(kLogOwner, "orvanta-sim: the VMS cannot listen on port 20001 of %s\n", cloud->Address().c_str());
  // lint: console: no log record but the line the demo reads to learn where the world is.
  std::printf("ORVANTA_SIM address=%s rendezvous=%s user=%s password=%s\n", cloud->Address().c_str(),
              rendezvous.Address().empty() ? "none" : rendezvous.Address().c_str(), user.c_str(), password.c_str());
  std::fflush(stdout);

  // Runs until told to end; a rendezvous server that ends on its own is started again on its
  // port, so that the cameras and the clients that know it sign in to it again.
  const timespec kCheck{1, 0};
  auto retryAt = std::chrono::steady_clock::time_point{};
  bool restartPending = false;
  std::vector<int> loginsAtRestart;  // each camera's sign-ins when the server last came back
  int stopSignal = 0;
  while ((stopSignal = sigtimedwait(&set, nullptr, &kCheck)) < 0) {
    int status = 0;
    if (rendezvous.Ended(&status)) {
      std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status));
      orv::LogWarn(kLogOwner, "orvanta-sim: the rendezvous server ended (%s): starting it again\n", how.c_str());
      std::fflush(stdout);
      restartPending = true;
      retryAt = std::chrono::steady_clock::now();
    }
    if (restartPending && std::chrono::steady_clock::now() >= retryAt) {
      if (rendezvous.Restart()) {
        restartPending = false;
        loginsAtRestart.clear();
        for (const auto& kit : kits) loginsAtRestart.push_back(kit->Logins());
        orv::LogInfo(kLogOwner, "orvanta-sim: rendezvous server of the peer-to-peer kit at %s again (process %d)\n",
                    rendezvous.Address().c_str(), static_cast<int>(rendezvous.Pid()));
      } else {
        retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        orv::LogWarn(kLogOwner, "orvanta-sim: the rendezvous server did not start again; trying again in 5 s\n");
      }
      std::fflush(stdout);
    }
    if (!loginsAtRestart.empty()) {
      bool all = true;
      for (size_t i = 0; i < kits.size(); ++i) all = all && kits[i]->Logins() > loginsAtRestart[i];
      if (all) {
        orv::LogInfo(kLogOwner, "orvanta-sim: the %zu kit cameras signed in to the rendezvous server again\n", kits.size());
        std::fflush(stdout);
        loginsAtRestart.clear();
      }
    }
  }
  kits.clear();  // each camera instance signs out first
  rendezvous.Stop();
  vms.Stop();
  cloud->Stop();
  orv::LogInfo(kLogOwner, "orvanta-sim: stopped on %s\n", stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
