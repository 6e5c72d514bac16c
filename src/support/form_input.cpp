/*
 * FormState's constructor and destructor are the defaults, defined out of line.
 */
#include "support/form_input.h"

namespace depot {

FormState::FormState() = default;
FormState::~FormState() = default;

}  // namespace depot
