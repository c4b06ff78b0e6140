#pragma once

// A loopback port that nothing listens on: it was bound to find a free one and closed again,
// so connecting to it is refused at once.
int closed_loopback_port();
