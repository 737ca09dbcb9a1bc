/*
 * Sends a media message by giving the bridge a file path and metadata, not the file's bytes, and
 * returns the id from its answer.
 */
#include "whatsapp/bridge_client.hpp"

namespace parlevo::whatsapp::internal {

Result<std::string> BridgeClient::SendMedia(const Context& ctx, const JID& to, const MediaMessage& msg) {
  // Preset so that a Class value outside the four cases still sends a defined string.
  const char* cls = "document";
  switch (msg.Class) {
    case MediaClass::kDocument: cls = "document"; break;
    case MediaClass::kImage: cls = "image"; break;
    case MediaClass::kVideo: cls = "video"; break;
    case MediaClass::kAudio: cls = "audio"; break;
  }
  Json args = {{"jid", to.String()},     {"class", cls},           {"mimetype", msg.MimeType},
               {"caption", msg.Caption}, {"file_name", msg.FileName}, {"title", msg.Title},
               {"path", msg.Path}};
  ASSIGN_OR_RETURN(Json r, ClientCall(ctx, "send_media", std::move(args)));
  return GetString(r, "id");
}

}  // namespace parlevo::whatsapp::internal
