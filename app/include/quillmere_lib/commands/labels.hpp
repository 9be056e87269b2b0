// The photographer's own marks on photographs: labels (defined once in the
// settings, put on and taken off one photo at a time) and the bookmark, one
// remembered photo per library.
#pragma once

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// "set_photo_label" {"photoId", "labelId", "on"}: puts the label on the
// photo (a second "on" keeps the first assignment and its place in the
// photo's label order) or takes it off (no error when it was not on).
// Refused with "no label {id}", touching nothing, when the settings define
// no label of that id.
Reply set_photo_label(Call& call);
// "set_bookmark" {"photoId" or null}: remembers the photo id, whether or
// not a photo has it; null forgets the bookmark.
Reply set_bookmark(Call& call);
// "get_bookmark": the bookmarked photo's id, or null when there is none,
// its stored text is not an id, or no photo has that id any more.
Reply get_bookmark(Call& call);

}  // namespace quillmere_lib::commands
