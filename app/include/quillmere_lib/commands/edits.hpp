// The edit record commands: how the page reads, writes, deletes and puts
// back the one stored edit of a photograph, learns the edit a photograph
// without one starts from, and lays a look onto a photograph's own edit.
//
// Each takes the active library's catalogue once and makes one catalogue
// call; none touches a cache or a render: a changed edit reaches the
// pictures because the page asks for them again under a new version key.
#pragma once

#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// "get_edit" {"photoId"}: the stored Edit record, or null (also for an id
// that names no photograph).
Reply get_edit(Call& call);
// "set_edit" {"photoId", "params"}: stores the params as a hand edit
// ("user", no key photo); null.
Reply set_edit(Call& call);
// "delete_edit" {"photoId"}: null; a photograph without an edit is no error.
Reply delete_edit(Call& call);
// "restore_edit" {"photoId", "edit"}: puts a remembered record back exactly
// (its params, source and key photo) under "photoId"; a null or absent
// record deletes. The record may also come as a four-element array.
Reply restore_edit(Call& call);
// "starting_edit": the edit of a photograph that has none, read from the
// settings on every call.
Reply starting_edit(Call& call);
// "look_onto" {"look", "own", "everything"}: the look laid onto the
// photograph's own edit. Geometry always stays the photograph's; with
// "everything" false its hand work stays too. Needs no state; the
// dispatcher answers it in place.
Reply look_onto(Call& call);

}  // namespace quillmere_lib::commands
