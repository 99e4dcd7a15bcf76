/*
 * Builds visibility records in two forms, which differ in whether a choice that is off is left
 * absent or stored as an explicit false, and compares a record with the current settings.
 */
#include "protocol/types/identity_visibility.h"

namespace halcyx::types {

halcyxd::v1::IdentityVisibility SharedIdentityVisibility(bool share_attestation, bool show_email,
                                                         bool show_name) {
  halcyxd::v1::IdentityVisibility out;
  if (share_attestation) {
    out.set_share_attestation(true);
    out.mutable_identifier()->set_attestation_flag_3(true);
    out.mutable_identifier()->set_attestation_flag_4(true);
  }
  // The condition guards presence, not just the value: mutable_identifier() creates the
  // sub-message when called, so passing a false through here would make `identifier` present and
  // change the hash.
  if (show_email) out.mutable_identifier()->set_show_email(true);
  if (show_name) out.mutable_identifier()->set_show_name(true);
  return out;
}

halcyxd::v1::IdentityVisibility AttestationPostVisibility(bool show_email, bool show_name) {
  halcyxd::v1::IdentityVisibility out;
  out.mutable_identifier()->set_show_email(show_email);
  out.mutable_identifier()->set_show_name(show_name);
  return out;
}

// The choices must be equal, not merely permitted: a record that shows the name fails against
// settings that hide it, and the reverse.
bool VisibilityMatchesSettings(const halcyxd::v1::IdentityVisibility& record,
                               bool share_attestation, bool show_email, bool show_name) {
  // An absent identifier reads as the default instance: both choices false.
  return record.share_attestation() && share_attestation &&
         record.identifier().show_email() == show_email &&
         record.identifier().show_name() == show_name;
}

}  // namespace halcyx::types
