#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/qxError.h"
#include "store/qxImap4FileHandler.h"

// The bytes are an info file, read as the mailbox file and as the messages
// file. A file that loads must save to bytes that load and save again to
// the very same bytes: whatever the reader makes of damaged input, what the
// store writes back is stable from then on and loses nothing more.
namespace {

template <typename TStore, typename TRecord>
void RoundTrip(std::string_view AInput) {
  TRecord First;
  TStore FirstStore(First);
  qx::TqxMemoryStream Input(AInput);
  Input.SetPosition(0);
  try {
    FirstStore.LoadFromStream(Input);
  } catch (const qx::EqxError&) {
    return;
  }
  qx::TqxMemoryStream Saved;
  FirstStore.SaveToStream(Saved);

  TRecord Second;
  TStore SecondStore(Second);
  Saved.SetPosition(0);
  SecondStore.LoadFromStream(Saved);
  qx::TqxMemoryStream SavedAgain;
  SecondStore.SaveToStream(SavedAgain);
  if (Saved.View() != SavedAgain.View()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Input(reinterpret_cast<const char*>(AData), ASize);
  RoundTrip<qx::TqxImap4MailBoxStore, qx::TqxImap4MailBoxItem>(Input);
  RoundTrip<qx::TqxImap4MessageStore, qx::TqxImap4MessageList>(Input);
  return 0;
}
