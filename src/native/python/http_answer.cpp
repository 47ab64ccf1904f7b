/*
 * Looks up the http_client capsule at each call and runs its plain function to read a Response's
 * native parts.
 */
#include "python/http_answer.hpp"

#include "python/module_attr.hpp"

namespace kelvane::python {

NativeAnswer native_answer(py::handle response) {
  Ref capsule = module_attr(kHttpClientModule, kNativeAnswerAttr);
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), kNativeAnswerCapsule);
  // A missing or misnamed capsule leaves its Python error set.
  if (!pointer) throw py::error_already_set();
  NativeAnswer out;
  if (!reinterpret_cast<NativeAnswerFn>(pointer)(response.ptr(), &out))
    throw py::type_error(std::string("an http_client.Response is needed, not ") + Py_TYPE(response.ptr())->tp_name);
  return out;
}

}  // namespace kelvane::python
