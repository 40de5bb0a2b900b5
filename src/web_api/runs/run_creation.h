#pragma once
// POST /api/v1/conversations/{id}/runs (run_routes.h declares its handler, run_creation.cpp holds it): the
// posted message's types and logic are run_message.h's.
#include "web_api/runs/run_message.h"
