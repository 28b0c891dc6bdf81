// The whole public rtc API.
#pragma once

#include "configuration.hpp"
#include "datachannel.hpp"
#include "description.hpp"
#include "global.hpp"
#include "peerconnection.hpp"
#include "websocket.hpp"
