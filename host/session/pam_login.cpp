/*
 * Checks one password by running a PAM transaction from start to end, with a conversation callback
 * that supplies the password when a module prompts for it. The account check runs only once
 * authentication has succeeded, and the final PAM code decides between accepted, refused and
 * unavailable.
 */
#include "pam_login.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "pam_library.h"

namespace {

// The one question a password login answers is the password; anything else
// PAM asks (a new password, a one-time code) cannot be answered here.
int AnswerWithPassword(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed, so that messages needing no answer keep a null resp. PAM takes over the array and its
  // strings on success and releases them with free, hence calloc and strdup.
  auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(static_cast<const std::string*>(data)->c_str());
    } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
      continue;
    } else {
      // PAM takes nothing from a failed conversation, so the answers made so far are freed here.
      for (int j = 0; j < i; ++j) free(replies[j].resp);
      free(replies);
      return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

void NoDelay(int, unsigned, void*) {}

}  // namespace

TarnPamResult TarnPamLogin(const std::string& service, const std::string& configDir, const std::string& account,
                           const std::string& password, std::string* reason) {
  const TarnPamLibrary* pam = TarnPamLibraryLoad(reason);
  if (pam == nullptr) return TarnPamResult::kUnavailable;
  std::string secret = password;
  pam_conv conversation = {AnswerWithPassword, &secret};
  pam_handle_t* handle = nullptr;
  int rc = configDir.empty()
               ? pam->start(service.c_str(), account.c_str(), &conversation, &handle)
               : pam->startConfdir(service.c_str(), account.c_str(), &conversation, configDir.c_str(), &handle);
  // A failed start may leave no handle, and then there is nothing to pass to strerror or end.
  if (rc != PAM_SUCCESS) {
    *reason = std::string("pam_start: ") + (handle != nullptr ? pam->strerror(handle, rc) : "failed");
    return TarnPamResult::kUnavailable;
  }
  pam->setItem(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  rc = pam->authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A correct password is not enough: an expired account, for one, is turned down here.
  if (rc == PAM_SUCCESS) rc = pam->acctMgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  TarnPamResult result = TarnPamResult::kAccepted;
  if (rc != PAM_SUCCESS) {
    *reason = pam->strerror(handle, rc);
    // Only these three codes mean PAM itself broke down; any other, an expired password included,
    // counts as a refusal.
    result = (rc == PAM_ABORT || rc == PAM_BUF_ERR || rc == PAM_SYSTEM_ERR) ? TarnPamResult::kUnavailable
                                                                            : TarnPamResult::kRefused;
  }
  pam->end(handle, rc);
  // The copy of the password does not outlive the login.
  if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
  return result;
}
