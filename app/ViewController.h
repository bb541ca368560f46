// The demo's one screen: three text fields, the video view and one action per button, with the
// SDK's message and media callbacks and the player's decode callback.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "app/DemoLibs.h"
#include "platform/View.h"

// The callbacks the demo registers.
int FC_MsgRspCallBack(unsigned int code, char* data, unsigned int length);
int FC_MediaRspCallBack(char* device, unsigned int type, unsigned char* data, unsigned int length,
                        KDX_EXT_DATA* extra);
int PC_DecodeCallBack(int port, char* buffer, int length, FRAME_INFO* info, void* user);

class ViewController {
 public:
  // The process's one controller (the callbacks reach it here).
  static ViewController& Shared();

  void viewDidLoad(orv::View* videoView);
  void initWithLib();

  // Text fields (main thread).
  std::string userText, passwordText, deviceIdText;

  // Buttons.
  void login();
  void logout();
  void playVideo();
  void stopVideo();
  void playAudio();
  void stopAudio();
  void playTalk();
  void stopTalk();
  void StartAlertorBind();
  void StopAlertorBind();
  void GetAlertorList();
  void DelAlertorBind();
  void SetSecurity();
  void GetSecurity();
  void SetAlertorAlais();
  void SetAlertorPreset();
  void GetAlmPicture();
  void ComfirmAlertorAlarm();

  // Callback work.
  void OnStreamInfo(const char* record, unsigned int length);
  int OnMedia(const char* device, unsigned int type, unsigned char* data, unsigned int length,
              const KDX_EXT_DATA* extra);

  int DecodePort();
  // The first device of the latest device list, empty before one came (any thread).
  std::string FirstDeviceId();
  void OnDeviceList(const std::string& xml);
  // What the latest sign-in came to, as the SDK told it (any thread): FC_Login's result once it
  // returned, and the code message 0x2002 carried (the service's own, or the exchange's).
  struct SignInOutcome {
    bool finished = false;
    int result = 0;
    bool coded = false;
    int32_t code = 0;
  };
  SignInOutcome SignIn();
  // The device that refused a session's authentication (message 0x2002 with its identifier), or
  // "" while none did (any thread).
  std::string RefusedDevice();
  // Message 0x2002: a pointer to a code with length 0, or a device identifier as text.
  void OnLoginFailed(const char* data, unsigned int length);
  orv::View* VideoView() const { return view_; }
  // The fixed file the alarm picture is saved to.
  std::string AlarmPicturePath() const;
  void SetAlarmPicturePath(const std::string& path) { alarmPicturePath_ = path; }

 private:
  // Stops and frees the port in use, if any (the work of stopVideo:).
  void StopVideoNow(const std::string& device);
  static bool Ascii(const std::string& text);

  orv::View* view_ = nullptr;
  std::string alarmPicturePath_;
  // decodePort is read by the media callback on the SDK's threads and changed by the message
  // callback and the buttons: every use holds portMutex_. Taking, opening, stopping and freeing
  // a port are serialised by playMutex_ (never held around an FC_ call, which may wait for the
  // very session thread that is calling back).
  std::mutex portMutex_;
  std::mutex playMutex_;
  int decodePort_ = -1;
  std::mutex listMutex_;
  std::string firstDeviceId_;
  std::mutex signInMutex_;
  SignInOutcome signIn_;
  std::string refusedDevice_;
};
